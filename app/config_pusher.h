#pragma once
// The configuration reader's pusher records: one record per "pusher"
// element, read, checked and appended to the settings.

#include "app/xml.h"
#include "pusher/pusher_config.h"

namespace config_file {

// The top-level max_pushers: kept in `s` when it is within 1..kMaxPushers,
// else noted and the default stays.
void read_max_pushers(const XmlNode* root, PusherSettings& s);

// Appends a record for each "pusher" element of the run that starts at the
// first one under `root`, as long as the list holds fewer than the limit;
// each one over it, or with the name of an earlier one, is noted and refused.
void read_pushers(const XmlNode* root, PusherSettings& s);

} // namespace config_file
