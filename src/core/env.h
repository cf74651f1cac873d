#pragma once

namespace tarvel {

// A boolean switch from an environment value (the value, not the name; null when unset): false when
// unset, blank, "0", "false" or "no" (blanks trimmed, ASCII case ignored), true otherwise.
bool envFlag(const char* value);

// The looser reading some switches use: true when set, not empty and not beginning with '0'.
bool envFlagNotZero(const char* value);

// envFlag of the named variable's value.
bool envFlagNamed(const char* name);

}  // namespace tarvel
