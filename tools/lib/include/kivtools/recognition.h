// Recognition: rules as data. A rules file maps evidence (DHCP, mDNS, SSDP, the MAC's
// maker) to a device type, brand, model and OS, each answer with the evidence that gave
// it. The format is in docs/recognition.md; the shipped rules are rules/kivident.rules.
//
// One rule per line:
//     CONDITION [& CONDITION]... => FIELD=VALUE... [weight=N]
// CONDITION is one of
//     oui PREFIX                 hex digits of the MAC's start ("DC:A6:32", "70B3D5F")
//     vendor GLOB                the registry's name of the MAC's maker
//     dhcp-vendor GLOB           option 60, the vendor class
//     dhcp-options GLOB          option 55 as "1,3,6,15" (in the client's order)
//     dhcp-user-class GLOB       option 77
//     hostname GLOB              the DHCP host name or the mDNS host name
//     mdns-service TYPE          an announced service type ("_googlecast._tcp")
//     mdns-txt TYPE KEY GLOB     a TXT key of that service ("_airplay._tcp model AppleTV*")
//     ssdp-type GLOB             the UPnP deviceType
//     ssdp-manufacturer GLOB     the UPnP manufacturer
//     ssdp-model GLOB            the UPnP modelName
// GLOB is a shell pattern (fnmatch), compared ignoring letter case. FIELD is type (a
// device type of the library's catalogue: its Fing type such as MOBILE, or a type name),
// brand, model or os. A VALUE of $1 is the text the first condition matched (a TXT value,
// a model name). Values and globs with spaces are written in double quotes.
//
// Precedence, field by field: a rule of the local file beats any rule of the shipped
// file; within a file the higher weight wins, and of equal weights the earlier line.
// Weights by kind of evidence (the shipped rules keep to them): 90-100 a device's own
// model announcement (mDNS TXT, UPnP description); 70-89 a service or vendor class that
// only one family sends; 50-69 host-name patterns; 30-49 option-55 signatures; 10-29 the
// MAC's maker.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kivtools/evidence.h"

namespace kivtools {

class Rules {
public:
    // Reads a rules file; `local` marks the operator's file, whose rules win. Lines that
    // are not rules are skipped and said in errors() as "FILE:LINE: why". False when the
    // file cannot be read.
    bool load_file(const std::string &path, bool local);
    // The same from text (`origin` names it in errors).
    void load_text(std::string_view text, const std::string &origin, bool local);

    // What the rules make of the evidence. Fields no rule gave stay empty.
    Recognition recognise(const Evidence &evidence) const;

    size_t size() const { return rules_.size(); }
    const std::vector<std::string> &errors() const { return errors_; }

    struct Condition {
        enum Kind {
            oui,
            vendor,
            dhcp_vendor,
            dhcp_options,
            dhcp_user_class,
            hostname,
            mdns_service,
            mdns_txt,
            ssdp_type,
            ssdp_manufacturer,
            ssdp_model
        } kind;
        std::string service, key, pattern;  // service and key: mdns-txt only
    };
    struct Rule {
        std::vector<Condition> conditions;
        std::string type, brand, model, os;
        int weight = 50;
        bool local = false;
        int line = 0;
    };

private:
    std::vector<Rule> rules_;
    std::vector<std::string> errors_;
};

// True when `type` is a Fing type or a type name of the library's catalogue.
bool is_catalogue_type(std::string_view type);

}  // namespace kivtools
