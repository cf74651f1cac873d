# FILES comes as one argument with "|" between the names.
string(REPLACE "|" ";" FILES "${FILES}")
# Writes OUT: a C++ source holding each file of FILES (paths relative to ROOT) as a byte array named
# tarvel_asset_<file name with non-alphanumerics as '_'>, with its size beside it.
file(WRITE ${OUT}.tmp "// Generated from assets/ by embed_assets.cmake; do not edit.\n#include <cstddef>\n\n")
foreach(rel ${FILES})
  get_filename_component(name ${rel} NAME)
  string(MAKE_C_IDENTIFIER ${name} id)
  file(READ ${ROOT}/${rel} hex HEX)
  string(LENGTH "${hex}" n)
  math(EXPR size "${n} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  file(APPEND ${OUT}.tmp "extern const unsigned char tarvel_asset_${id}[] = {\n${bytes}};\n")
  file(APPEND ${OUT}.tmp "extern const std::size_t tarvel_asset_${id}_size = ${size};\n\n")
endforeach()
file(RENAME ${OUT}.tmp ${OUT})
