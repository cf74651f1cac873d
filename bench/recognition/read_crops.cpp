// The grid readers alone over a folder of aligned crops: each crop goes through the MicroUNet (or
// MicroUNet16) reader with the application's default options, exactly as the detector pipeline
// hands it a warped symbol, so the per-model validation can count what the product would read
// rather than what a hard-decision decoder alone reads from the network's bits.
//
// read_crops MODELS_DIR square|rect|square16 CROP_DIR [key=json ...]
//   CROP_DIR/crops.csv: one "file,uin" line per crop (header optional), files relative to CROP_DIR.
//   Each key=json sets one reader option on top of the application's defaults.
// Prints one "file,uin,code,valid,route,corrected,erasures" line per crop, then a summary line; with
// the option mu_diag=true the reader's diagnostic record follows each crop's line.

#include "engines/microunet16_engine.h"
#include "engines/microunet_engine.h"
#include "option_override.h"
#include "pipeline/default_params.h"
#include "readers/microunet16_reader.h"
#include "readers/microunet_reader.h"

#include <opencv2/imgcodecs.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

namespace {

int usage() {
    std::cerr << "usage: read_crops MODELS_DIR square|rect|square16 CROP_DIR [key=json ...]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tarvel;
    if (argc < 4) return usage();
    const std::filesystem::path models = argv[1];
    const std::string kind = argv[2];
    const std::filesystem::path dir = argv[3];
    if (kind != "square" && kind != "rect" && kind != "square16") return usage();

    try {
        std::unique_ptr<pipeline::MicroUNetPipeline> mu;
        std::unique_ptr<pipeline::MicroUNet16Pipeline> mu16;
        if (kind == "square16") {
            mu16 = std::make_unique<pipeline::MicroUNet16Pipeline>(
                std::make_shared<decoder::MicroUNet16Engine>((models / "aligned_square16.onnx").string()));
        } else {
            mu = std::make_unique<pipeline::MicroUNetPipeline>(std::make_shared<decoder::MicroUNetEngine>(
                (models / "square.snet").string(), (models / "rect.snet").string()));
        }
        nlohmann::json options = pipeline::defaultPipelineParams();
        for (int i = 4; i < argc; ++i) bench::applyOptionOverride(options, argv[i]);

        std::ifstream csv(dir / "crops.csv");
        if (!csv) throw std::runtime_error("cannot open " + (dir / "crops.csv").string());
        int total = 0, read = 0, wrong = 0, soft = 0;
        std::string line;
        while (std::getline(csv, line)) {
            const size_t comma = line.find(',');
            if (comma == std::string::npos || line.rfind("file,", 0) == 0) continue;
            const std::string file = line.substr(0, comma);
            const std::string uin = line.substr(comma + 1);
            cv::Mat image = cv::imread((dir / file).string(), cv::IMREAD_GRAYSCALE);
            if (image.empty()) throw std::runtime_error("cannot read " + (dir / file).string());
            pipeline::PipelineInput in;
            in.image = std::make_shared<cv::Mat>(image);
            in.label = kind == "rect" ? "dm_rect" : "dm_square";
            const std::unique_ptr<Result> r = mu16 ? mu16->decode(in, options) : mu->process(in, options);
            ++total;
            if (r->valid && r->code == uin) {
                ++read;
                if (r->route == "dmdecode_soft") ++soft;
            } else if (r->valid) {
                ++wrong;
            }
            std::cout << file << ',' << uin << ',' << r->code << ',' << (r->valid ? 1 : 0) << ',' << r->route << ','
                      << r->rsCorrected << ',' << r->rsErasures << '\n';
            if (!r->readerDiag.empty()) std::cout << r->readerDiag << '\n';
        }
        std::cout << "summary: " << total << " crops, read " << read << " (" << soft << " only with erasures), wrong "
                  << wrong << '\n';
    } catch (const std::exception& e) {
        std::cerr << "read_crops: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
