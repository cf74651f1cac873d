#pragma once
// Where the program finds its six recognition models: the folder named by TARVEL_MODELS_DIR, else a
// "models" folder beside the program, else the project's own models/ folder of this build.

#include <string>

namespace tarvel {

class ModelStore;

namespace shell {

// Puts every model file of the first folder that holds all six into the store (the decoders' own
// network format preferred over ONNX). Returns the folder, or an empty string when no folder holds
// them all (the store is left as it was); `detail` then says where it looked.
std::string loadModelFiles(ModelStore& store, std::string& detail);

}  // namespace shell
}  // namespace tarvel
