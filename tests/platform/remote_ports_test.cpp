// Remote ports in the port list: the RemotePorts list is read entry by entry, and its URLs follow
// the local ports, once each, within the limit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/port_enumeration.h"
#include "platform/tcp_serial_line.h"
#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

TEST(RemotePortList, KeepsEachWellFormedUrlOnceInOrder)
{
    struct Case {
        const char* text;
        std::vector<std::string> urls;
        std::vector<std::string> rejected;
    };
    const std::vector<Case> cases = {
        {"", {}, {}},
        {" ; ;;", {}, {}},
        {"tcp://10.0.0.5:4001", {"tcp://10.0.0.5:4001"}, {}},
        {" rfc2217://a:2000 ;\ttcp://b:2001\t; ", {"rfc2217://a:2000", "tcp://b:2001"}, {}},
        {"tcp://a:1;tcp://a:1;rfc2217://a:1", {"tcp://a:1", "rfc2217://a:1"}, {}},
        {"tcp://a:1;/dev/ttyUSB0;tcp://b;tcp://b:2",
         {"tcp://a:1", "tcp://b:2"},
         {"/dev/ttyUSB0", "tcp://b"}},
        {"tcp://[::1]:2000;", {"tcp://[::1]:2000"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> rejected;
        EXPECT_EQ(ParseRemotePortList(c.text, &rejected), c.urls);
        EXPECT_EQ(rejected, c.rejected);
    }
}

TEST(RemotePortList, FollowTheLocalPortsOnceEachWithinTheLimit)
{
    const TempFolder folder("q5remote");
    const fs::path root = folder.Path();
    fs::create_directories(root / "sys/class/tty/ttyUSB0");
    fs::create_directories(root / "sys/devices/usb1/1-1/1-1:1.0/ttyUSB0");
    // As in the real sysfs, the tty entry has a device link that leads into the USB device tree.
    fs::create_directory_symlink(root / "sys/devices/usb1/1-1/1-1:1.0/ttyUSB0",
                                 root / "sys/class/tty/ttyUSB0/device");
    fs::create_directories(root / "dev");
    std::ofstream(root / "dev/ttyUSB0") << "";
    fs::create_directories(root / "ports");
    // With replace the folder gets exactly the owner's rights, whatever the umask left to group
    // and others.
    fs::permissions(root / "ports", fs::perms::owner_all, fs::perm_options::replace);

    PortEnumerationOptions options;
    options.sysfsRoot = (root / "sys").string();
    options.devRoot = (root / "dev").string();
    options.virtualFolder = (root / "ports").string();
    // Without udev the ports come from the folders given above, so the result does not depend on
    // the machine's own devices.
    options.useUdev = false;
    // The third entry repeats the first, so one local port and two different URLs make a list of
    // three.
    options.remotePorts = {"rfc2217://cabinet:2000", "tcp://cabinet:2001",
                           "rfc2217://cabinet:2000"};

    const std::vector<SerialPortInfo> ports = EnumerateSerialPorts(options);
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[0].path, (root / "dev/ttyUSB0").string());
    EXPECT_FALSE(ports[0].isRemote);
    EXPECT_EQ(ports[1].path, "rfc2217://cabinet:2000");
    EXPECT_TRUE(ports[1].isRemote);
    EXPECT_FALSE(ports[1].isVirtual);
    EXPECT_EQ(ports[1].description, "network port (RFC 2217)");
    EXPECT_EQ(ports[2].path, "tcp://cabinet:2001");
    EXPECT_EQ(ports[2].description, "network port (raw TCP)");

    // The limit counts local ports too: of two places the adapter takes one, which leaves room for
    // the first URL only.
    const std::vector<SerialPortInfo> two = EnumerateSerialPorts(options, 2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[1].path, "rfc2217://cabinet:2000");

    // With an error_code a failed removal is reported there instead of being thrown out of the
    // test.
    std::error_code ec;
    fs::remove_all(root, ec);
}

} // namespace
