// The store's table and field names that the tools read directly (the library's own names
// live in the library; these are the same store, seen from outside). Each text field says
// which accessor reads it: the store refuses an ascii read of a string field and the other
// way round, so a reader that guessed would get nothing.
#pragma once

#include <cstddef>

namespace kivtools::names {

inline constexpr const char *kSignatureTable = "Kivsignature";
inline constexpr const char *kDetailTable = "DeviceIdList";
inline constexpr const char *kConnectionTable = "ConnectDeviceinfo";

// Fields of any table that is kept per slot.
inline constexpr const char *kMac = "DeviceMAC";
inline constexpr const char *kProducerId = "Producerid";

// Fields of the signature table that are not text.
inline constexpr const char *kIp = "DeviceIP";

// The longest text field the schema has (DeviceHua), in bytes without its NUL.
inline constexpr size_t kLongestText = 256;

// How the store keeps a text: ascii (also enums, which read as their text) or UTF-8.
enum class TextType { ascii, utf8 };
struct TextField {
    const char *table;
    const char *name;
    TextType type;
    size_t width;  // the longest text the store keeps in it, in bytes; 0 for an enum
};

inline constexpr TextField kState{kSignatureTable, "Devicestate", TextType::ascii, 0};
inline constexpr TextField kDhcpHostname{kSignatureTable, "DeviceDHCPHostname", TextType::utf8, 64};
inline constexpr TextField kDhcpVendor{kSignatureTable, "DeviceDHCPVendor", TextType::ascii, 64};
inline constexpr TextField kDhcpOptions{kSignatureTable, "DeviceDHCPOptions", TextType::ascii, 64};
inline constexpr TextField kInterface{kSignatureTable, "DeviceConnectionInterface", TextType::ascii, 32};
inline constexpr TextField kCategory{kSignatureTable, "DeviceCategory", TextType::ascii, 32};

inline constexpr TextField kModel{kDetailTable, "DeviceModel", TextType::ascii, 32};
inline constexpr TextField kOs{kDetailTable, "DeviceOS", TextType::ascii, 32};
inline constexpr TextField kBrand{kDetailTable, "DeviceBrand", TextType::ascii, 32};
inline constexpr TextField kTypeDpi{kDetailTable, "DeviceTypeDPI", TextType::ascii, 32};
inline constexpr TextField kMacVendor{kDetailTable, "DeviceMacVendor", TextType::ascii, 129};

inline constexpr TextField kSsid{kConnectionTable, "ConnSSID", TextType::ascii, 32};
inline constexpr TextField kLinkRate{kConnectionTable, "DeviceLinkRate", TextType::ascii, 8};
inline constexpr TextField kDownload{kConnectionTable, "DownloadBW", TextType::ascii, 8};
inline constexpr TextField kUpload{kConnectionTable, "UploadBW", TextType::ascii, 8};
inline constexpr TextField kSignal{kConnectionTable, "DeviceSignalStrength", TextType::ascii, 8};

// Every text field above, for whoever needs them all (and the test that reads each back).
inline constexpr TextField kTextFields[] = {
    kState, kDhcpHostname, kDhcpVendor, kDhcpOptions, kInterface, kCategory, kModel, kOs, kBrand,
    kTypeDpi, kMacVendor, kSsid, kLinkRate, kDownload, kUpload, kSignal,
};

}  // namespace kivtools::names
