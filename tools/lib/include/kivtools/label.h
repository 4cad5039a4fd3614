// The label: the one name a household sees for a device, chosen in this order:
//   1. "custom"     the user's custom name (DisplayNameCustom)
//   2. "friendly"   the name the household gave the device on the device itself (UPnP
//                   friendlyName, Google Cast fn=)
//   3. "dhcp"       the DHCP host name the device sent
//   4. "mdns"       the host name it announced over mDNS
//   5. "composed"   the library's composed display name (brand-model, brand, model)
//   6. "vendor"     the MAC's maker
//   7. "generated"  a name of 2 to 4 that a system made up ("android-1a2b3c4d5e6f7a8b",
//                   "DESKTOP-AB12CD3", "ESP_1A2B3C"): below the composed name and the
//                   maker, as it tells a person nothing
//   8. "mac"        the MAC
// `kivctl list`, its JSON ("label", "label_source") and the page all use this order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kivapi.h"
#include "kivtools/evidence.h"

namespace kivtools {

struct Label {
    std::string text, source;
};

// True for a name a system generated rather than a person gave.
bool is_generated_name(std::string_view name);

Label choose_label(const device_info &record, const Evidence &evidence);

// Every name the device has (label first, then host names, friendly names, vendor,
// brand, model, type, IP, MAC), without repeats: what a search matches.
std::vector<std::string> every_name(const device_info &record, const Evidence &evidence, const Label &label);

}  // namespace kivtools
