#pragma once
// Who signs our installers, as chosen by whoever deploys the system (CMake cache options).

#include <string>

namespace tarvel::update {

const std::string& deployedUpdatePublisher();
// PEM text of the pinned certificates; empty when the build was given none (then no update installs).
const std::string& deployedUpdateSignerCertificates();
// A CRL file kept on the machine for the signer's chain (read when an installer is checked); empty
// when the build names none, and the certificates' distribution points alone are asked.
const std::string& deployedUpdateSignerCrlFile();

}  // namespace tarvel::update
