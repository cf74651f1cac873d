#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvel {

// A named preset of recognition settings, one JSON file per profile in the folder "profiles" of the
// data folder. No state between calls; paths and names are UTF-8.
struct PipelineProfile {
    std::string name;
    std::string pipeline;
    std::string decoder;
    nlohmann::json pipeline_params = nlohmann::json::object();
    nlohmann::json decoder_params = nlohmann::json::object();

    // The profiles folder (not created).
    static std::string directory();
    // The file name stem: the ten characters space " * / : < > ? \ | become '_', A-Z lower case.
    static std::string fileStem(const std::string& name);
    // Names of the stored profiles in folder order; a file that fails to load is listed by its stem.
    static std::vector<std::string> list();
    // The profile stored for that name; throws std::runtime_error "profile: cannot open file: <path>"
    // or the JSON library's parse error.
    static PipelineProfile load(const std::string& name);
    static PipelineProfile loadFrom(const std::string& path);
    // Writes the profile's file (checked temporary renamed over it); on failure the old file stays
    // and std::runtime_error "profile: cannot open file for writing: <path>" (or "profile: cannot
    // write file: ...") is thrown.
    void save() const;
    // Deletes the profile's file; a missing file is not an error.
    static void remove(const std::string& name);
};

void to_json(nlohmann::json& j, const PipelineProfile& profile);
void from_json(const nlohmann::json& j, PipelineProfile& profile);

}  // namespace tarvel
