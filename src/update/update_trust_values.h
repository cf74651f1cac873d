#pragma once
// Who signs our installers, as chosen by whoever deploys the system (CMake cache options).

#include <string>

namespace tarvel::update {

const std::string& deployedUpdatePublisher();
// PEM text of the pinned certificates; empty when the build was given none (then no update installs).
const std::string& deployedUpdateSignerCertificates();

}  // namespace tarvel::update
