#pragma once
// The built-in default options of the recognition pipeline: the base of the application's live
// options, which every frame carries to the detector pipeline.

#include <nlohmann/json.hpp>

#include <string>

namespace tarvel::pipeline {

// The folder of the detector's debug pictures when the options name none ("det_debug_dir"); relative,
// so taken from the working folder.
constexpr const char* kDefaultDetDebugDir = "_scratch/detdbg";

// A new object of 44 members; no side effects.
nlohmann::json defaultPipelineParams();

// The options that stages read although the defaults leave them out (tuning and diagnosis), each
// with a value of its kind: the stage's fallback where that is fixed.
nlohmann::json stageOnlyOptions();

// Why a value cannot stand for an option (None: it can).
enum class OptionFault { None, WrongType, OutOfRange, NotAboveZero, UnknownWord };

// Whether `value` can stand for the option `key` whose default is `reference`: of the default's kind
// (a boolean; an integer, or a whole float; any number for a floating default; a string; also what
// the readers of a few flags and modes take besides), within the range of the type its stage reads
// it as (32-bit int, float), within the range where it means something to its stage (one row per
// option, with the defaults; NotAboveZero for zero or less where the stage scales or divides by it)
// both as given and as its stage holds it (converted to the 32-bit int or the float), and for a text
// of a few words, one of them. A reference of another kind, or a key of neither table, sets no rule
// beyond the kind.
OptionFault optionFault(const std::string& key, const nlohmann::json& value, const nlohmann::json& reference);

}  // namespace tarvel::pipeline
