// The exported handlers that look a slot up on a caller's request block upper-case the
// block's MAC in place, as every slot lookup does with the caller's buffer.
#include <cstring>
#include <functional>
#include <string>

#include "kivtest.h"

namespace {

// Both spell one address. Its length without a NUL is 17, the count that the copies and the
// in-place checks below use.
constexpr const char *kLower = "0a:1b:2c:3d:4e:5f";
constexpr const char *kUpper = "0A:1B:2C:3D:4E:5F";

class RequestMacTest : public kivtest::KivTest {
protected:
    void SetUp() override {
        KivTest::SetUp();
        // The slot holds the upper-case spelling while the requests bring the lower-case one, so
        // the lookup has to bridge the case to reach slot 6.
        seed_device(6, kUpper);
        set_enum("kivgeneral", 0, "MappingComplete", "done");
        start();
    }
};

TEST_F(RequestMacTest, HandlersUpperCaseTheRequestsMacInPlace) {
    table_field_request field{};
    std::memcpy(field.mac, kLower, 17);
    field.field_code = 13;
    std::memcpy(field.value, "Home", 5);
    // The length counts the NUL: "Home" is 4 characters plus 1.
    field.value_length = 5;
    EXPECT_EQ(kiv_update_table_field_handler(&field), 0);
    EXPECT_EQ(std::string(field.mac, 17), kUpper);
    EXPECT_EQ(get_ascii("ConnectDeviceinfo", 6, "ConnSSID"), "Home");

    const struct {
        const char *name;
        void *(*handler)(void *);
    } displays[] = {
        {"name", update_devicedisplayname_handler},
        {"type", update_devicedisplaytype_handler},
        {"model", update_devicedisplaymodel_handler},
        {"brand", update_devicedisplaybrand_handler},
    };
    for (const auto &d : displays) {
        SCOPED_TRACE(d.name);
        // A fresh request for each handler restores the lower-case MAC. With one shared block, the
        // first handler's upper-casing would let the later three pass without doing it themselves.
        display_request request{};
        std::memcpy(request.mac, kLower, 17);
        std::memcpy(request.display_name, "Den", 4);
        std::memcpy(request.display_type, "TV", 3);
        std::memcpy(request.display_model, "X1", 3);
        std::memcpy(request.display_brand, "Acme", 5);
        request.reserved[0] = 2;  // the managing client's custom path
        d.handler(&request);
        // The pointer the handler returns is dropped; its status is read from this global.
        EXPECT_EQ(dd_thread_exit_status, 0);
        EXPECT_EQ(std::string(request.mac, 17), kUpper);
    }
    EXPECT_EQ(get_string("DeviceIdList", 6, "DisplayNameCustom"), "Den");
    EXPECT_EQ(get_ascii("DeviceIdList", 6, "DisplayBrandCustom"), "Acme");
}

}  // namespace
