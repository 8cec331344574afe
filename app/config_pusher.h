#pragma once
// The configuration reader's pusher records: one record per "pusher"
// element, read, checked and appended to the settings.

#include "app/xml.h"
#include "pusher/pusher_config.h"

namespace config_file {

// Appends a record for each "pusher" element of the run that starts at the
// first one under `root`, as long as the list holds fewer than kMaxPushers.
void read_pushers(const XmlNode* root, PusherSettings& s);

} // namespace config_file
