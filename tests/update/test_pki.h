#pragma once
// A throwaway signing world made at test time with the openssl command: a root authority, the
// publisher's code-signing certificate, a foreign publisher under the same root, and a look-alike
// publisher under a root nobody trusts.

#include <string>

namespace tarvel::testing {

struct TestPki {
    std::string dir;
    std::string rootPem;         // trusted authority
    std::string publisherPem;    // CN "Norbask", code signing, issued by the root
    std::string foreignPem;      // CN "Someone Else", issued by the root
    std::string lookalikePem;    // CN "Norbask Ltd", issued by the root: only starts like the publisher
    std::string roguePem;        // CN "Norbask", issued by an authority that is not trusted
    std::string mailOnlyPem;     // CN "Norbask", issued by the root, e-mail protection only

    // Made once per test program; removed at exit.
    static const TestPki& get();

    // Writes a detached DER signature of file to sigPath with the given signer ("publisher",
    // "foreign", "lookalike", "rogue", "mailonly"); false when openssl failed.
    bool sign(const std::string& file, const std::string& sigPath, const std::string& signer) const;
    static std::string readText(const std::string& path);
};

}  // namespace tarvel::testing
