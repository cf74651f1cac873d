#pragma once
// The start-up hand-off: a starting daemon asks the endpoint whether an instance of this user already
// serves it and, when that one runs in our login session, tells it to come to the front.

#include <string>

namespace tarvel {
namespace gui {

enum : int {
    kDiscoveryFree = 0,       // nobody answered, or the ping could not be sent
    kDiscoveryHandedOff = 1,  // a daemon of our session answered and took the foreground request
    kDiscoveryHeld = 2,       // something answered but did not take the hand-off
};

// Never throws for transport failures. The outcome's text (Russian, for the log) goes to *message
// when it is not null.
int discoverRunningInstance(std::string* message);

}  // namespace gui
}  // namespace tarvel
