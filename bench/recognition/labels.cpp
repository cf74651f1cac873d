/*
 * Turns a labels CSV into one Frame per data row, in file order. Each line is split into trimmed
 * cells, and a map from column name to index, taken from the header or preset to file then uin,
 * tells where each value stands. A missing column or a short row reads as empty text, so optional
 * data stays at its default.
 */
#include "labels.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace tarvel::bench {

namespace {

std::vector<std::string> splitCsvLine(const std::string& line) {
    std::vector<std::string> out;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, ',')) {
        while (!cell.empty() && (cell.back() == '\r' || cell.back() == ' ')) cell.pop_back();
        while (!cell.empty() && cell.front() == ' ') cell.erase(cell.begin());
        out.push_back(cell);
    }
    // getline yields no cell after a final comma, so "a.png," would give one cell; this adds the
    // empty second one.
    if (!line.empty() && line.back() == ',') out.emplace_back();
    return out;
}

}  // namespace

std::vector<Frame> readLabels(const std::string& csvPath) {
    std::ifstream in(csvPath);
    if (!in) throw std::runtime_error("cannot read " + csvPath);
    std::map<std::string, size_t> col{{"file", 0}, {"uin", 1}};
    std::vector<Frame> frames;
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
        const std::vector<std::string> cells = splitCsvLine(line);
        if (cells.empty() || cells[0].empty()) continue;
        // Blank lines leave first set, so the header may follow them; once a data row is seen, the
        // preset order stands.
        if (first && cells[0] == "file") {
            col.clear();
            for (size_t i = 0; i < cells.size(); ++i) col[cells[i]] = i;
            if (!col.count("file") || !col.count("uin")) throw std::runtime_error(csvPath + ": header needs file and uin");
            first = false;
            continue;
        }
        first = false;
        auto cell = [&](const char* name) {
            auto it = col.find(name);
            return it != col.end() && it->second < cells.size() ? cells[it->second] : std::string();
        };
        Frame f;
        f.file = cell("file");
        f.uin = cell("uin");
        const std::string size = cell("size"), polarity = cell("polarity"), pitch = cell("pitch_px");
        // Polarity without a size leaves the group empty.
        if (!size.empty()) f.group = size + (polarity.empty() ? "" : " " + polarity);
        if (!pitch.empty()) f.pitchPx = std::atof(pitch.c_str());
        f.truth.uin = f.uin;
        f.truth.size = size;
        f.truth.polarity = polarity;
        f.truth.pitchPx = f.pitchPx;
        f.truth.angleDeg = std::atof(cell("angle_deg").c_str());
        // Corners count only for a frame with a uin and all eight coordinates; one missing value
        // ends the loop with hasCorners false.
        f.truth.hasCorners = !f.uin.empty();
        for (int c = 0; c < 4 && f.truth.hasCorners; ++c) {
            const std::string k = "corner" + std::to_string(c);
            const std::string x = cell((k + "_x").c_str()), y = cell((k + "_y").c_str());
            if (x.empty() || y.empty()) f.truth.hasCorners = false;
            else f.truth.corners[static_cast<size_t>(c)] = cv::Point2f(std::strtof(x.c_str(), nullptr), std::strtof(y.c_str(), nullptr));
        }
        frames.push_back(f);
    }
    return frames;
}

}  // namespace tarvel::bench
