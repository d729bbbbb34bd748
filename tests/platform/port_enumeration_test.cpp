#include "platform/port_enumeration.h"
#include "tests/support/runtime_folder.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace fs = std::filesystem;

namespace {

TEST(PortEnumeration, NaturalLessComparesDigitRunsByValue)
{
    struct Case {
        const char* a;
        const char* b;
        bool less;
    };
    const Case cases[] = {
        {"ttyS2", "ttyS10", true}, {"ttyS10", "ttyS2", false},
        {"ttyS9", "ttyS9", false}, {"ttyS10", "ttyUSB0", true},
        {"ttyS", "ttyS0", true},   {"ttyACM0", "ttyS0", true},
        {"a1", "a01", true},       {"a01", "a1", false},
        {"a01b", "a1c", true},     {"x99999999999999999999", "x100000000000000000000", true},
        {"sim2", "sim10b", true},  {"", "a", true},
        {"", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NaturalLess(c.a, c.b), c.less) << c.a << " < " << c.b;

    std::vector<std::string> names = {"ttyUSB10", "ttyS10", "ttyUSB2", "ttyS1", "ttyACM0", "ttyS2"};
    std::sort(names.begin(), names.end(),
              [](const auto& x, const auto& y) { return NaturalLess(x, y); });
    EXPECT_EQ(names, (std::vector<std::string>{"ttyACM0", "ttyS1", "ttyS2", "ttyS10", "ttyUSB2",
                                               "ttyUSB10"}));
}

// A fake sysfs tree, /dev folder and runtime folder in a temporary folder.
class PortEnumerationTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(root_ / "sys/class/tty");
        fs::create_directories(root_ / "sys/devices");
        fs::create_directories(root_ / "dev");
        fs::create_directories(Folder());
    }

    fs::path Folder() const { return root_ / "rt/q5vrkd/ports"; }

    static void Write(const fs::path& file, const std::string& text)
    {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }

    // A tty class entry as the kernel makes it: a folder, with a "device" link to its hardware
    // parent at hardware (relative to sys/devices) when given, a "type" attribute when given, and
    // a device node unless told otherwise.
    void AddTty(const std::string& name, std::optional<std::string> hardware,
                std::optional<int> type = std::nullopt, bool node = true)
    {
        const fs::path entry = root_ / "sys/class/tty" / name;
        fs::create_directories(entry);
        Write(entry / "dev", "4:64\n");
        if (hardware) {
            fs::create_directories(root_ / "sys/devices" / *hardware);
            fs::create_directory_symlink(root_ / "sys/devices" / *hardware, entry / "device");
        }
        if (type)
            Write(entry / "type", std::to_string(*type) + "\n");
        if (node)
            Write(root_ / "dev" / name, "");
    }

    PortEnumerationOptions Options() const
    {
        PortEnumerationOptions options;
        options.sysfsRoot = (root_ / "sys").string();
        options.devRoot = (root_ / "dev").string();
        options.useUdev = false;
        return options;
    }

    static std::vector<std::string> Paths(const std::vector<SerialPortInfo>& ports)
    {
        std::vector<std::string> paths;
        for (const SerialPortInfo& port : ports)
            paths.push_back(port.path);
        return paths;
    }

    std::string Dev(const std::string& name) const { return (root_ / "dev" / name).string(); }

    TempFolder root_{"q5ports"};
    ScopedRuntimeDir runtime_{root_ / "rt"};
};

TEST_F(PortEnumerationTree, SysfsFallbackKeepsOnlyRealPortsInNaturalOrder)
{
    AddTty("ttyS10", "pnp0/00:02", 4);
    AddTty("ttyS0", "pnp0/00:01", 4);
    AddTty("ttyS1", "platform/serial8250", 0); // placeholder without a UART
    AddTty("ttyS2", "platform/serial8250");    // type unknown
    Write(root_ / "sys/devices/usb1/1-1/manufacturer", "FTDI\n");
    Write(root_ / "sys/devices/usb1/1-1/product", "FT232R USB UART\n");
    AddTty("ttyUSB0", "usb1/1-1/1-1:1.0/ttyUSB0");
    AddTty("ttyUSB1", "usb1/1-1/1-1:1.1/ttyUSB1", std::nullopt, false); // no device node
    AddTty("ttyAMA0", "platform/uart0");
    AddTty("ttyAMA1", "platform/uart1", 0);
    AddTty("tty1", std::nullopt);
    AddTty("tty", std::nullopt);
    AddTty("console", std::nullopt);
    AddTty("ptmx", std::nullopt);
    AddTty("ttyp0", "platform/legacy-pty"); // a legacy pty is never a port
    AddTty("hvc0", std::nullopt);           // no hardware parent

    const std::vector<SerialPortInfo> ports = EnumerateSerialPorts(Options());
    EXPECT_EQ(Paths(ports), (std::vector<std::string>{Dev("ttyAMA0"), Dev("ttyS0"), Dev("ttyS10"),
                                                      Dev("ttyUSB0")}));
    ASSERT_EQ(ports.size(), 4u);
    EXPECT_EQ(ports[3].description, "FTDI FT232R USB UART");
    EXPECT_EQ(ports[1].description, "");
    EXPECT_FALSE(ports[3].isVirtual);
}

// A real port's stable name is the first that udev made for it; ports without one have none.
TEST_F(PortEnumerationTree, RealPortsCarryTheirStableNames)
{
    AddTty("ttyUSB0", "usb1/1-1/1-1:1.0/ttyUSB0");
    AddTty("ttyUSB1", "usb1/1-2/1-2:1.0/ttyUSB1");
    AddTty("ttyS0", "pnp0/00:01", 4);
    const fs::path byId = root_ / "dev/serial/by-id";
    fs::create_directories(byId);
    fs::create_symlink("../../ttyUSB1", byId / "usb-FTDI_FT232R_USB_UART_B2-if00-port0");
    fs::create_symlink("../../ttyUSB1", byId / "usb-FTDI_FT232R_USB_UART_B10-if00-port0");
    fs::create_symlink(Dev("ttyUSB0"), byId / "usb-Prolific_PL2303-if00-port0");
    fs::create_symlink("../../ttyUSB9", byId / "usb-gone-if00-port0"); // dangling
    Write(byId / "not-a-link", "");
    fs::create_symlink(Dev("ttyS0"), Folder() / "sim1"); // a virtual port is no stable name

    const std::vector<SerialPortInfo> ports = EnumerateSerialPorts(Options());
    ASSERT_EQ(Paths(ports), (std::vector<std::string>{Dev("ttyS0"), Dev("ttyUSB0"), Dev("ttyUSB1"),
                                                      (Folder() / "sim1").string()}));
    const std::string folder = byId.string();
    EXPECT_EQ(StablePortName(ports[0].path, folder), "");
    EXPECT_EQ(StablePortName(ports[1].path, folder),
              (byId / "usb-Prolific_PL2303-if00-port0").string());
    EXPECT_EQ(StablePortName(ports[2].path, folder),
              (byId / "usb-FTDI_FT232R_USB_UART_B2-if00-port0").string());
    EXPECT_EQ(StablePortName("rfc2217://host:2000", folder), "");
    EXPECT_EQ(StablePortName(Dev("ttyUSB0"), (root_ / "no-such-folder").string()), "");
}

TEST_F(PortEnumerationTree, DescriptionIsCleanedAndBounded)
{
    std::string product = "Evil\x1b]0;title\x07";
    for (int i = 0; i < 80; ++i)
        product += "\xC3\xA9"; // é, two bytes
    Write(root_ / "sys/devices/usb1/1-2/product", product);
    AddTty("ttyACM0", "usb1/1-2/1-2:1.0");

    const std::vector<SerialPortInfo> ports = EnumerateSerialPorts(Options());
    ASSERT_EQ(ports.size(), 1u);
    const std::string& text = ports[0].description;
    EXPECT_LE(text.size(), kMaxPortDescription);
    EXPECT_EQ(text.rfind("Evil ]0;title ", 0), 0u) << text;
    EXPECT_TRUE(std::none_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    }));
    // Cut between characters: what follows the 14-byte prefix is whole two-byte characters.
    EXPECT_EQ((text.size() - 14) % 2, 0u);
}

TEST_F(PortEnumerationTree, VirtualPortsAreLiveSymlinksAfterRealPorts)
{
    AddTty("ttyUSB0", "usb1/1-1/1-1:1.0/ttyUSB0");
    const fs::path target = root_ / "pts-3";
    Write(target, "");
    fs::create_symlink(target, Folder() / "sim10");
    fs::create_symlink(target, Folder() / "sim2");
    fs::create_symlink(root_ / "gone", Folder() / "dangling");
    fs::create_symlink(target, Folder() / ".sim3.tmp");
    Write(Folder() / "plain", "");
    fs::create_directory(Folder() / "sub");

    // virtualFolder left empty: the folder under XDG_RUNTIME_DIR is used.
    const std::vector<SerialPortInfo> ports = EnumerateSerialPorts(Options());
    EXPECT_EQ(Paths(ports), (std::vector<std::string>{Dev("ttyUSB0"), (Folder() / "sim2").string(),
                                                      (Folder() / "sim10").string()}));
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_TRUE(ports[1].isVirtual);
    EXPECT_TRUE(ports[2].isVirtual);
}

// Guards against links planted by another user in a registration folder others may write to.
TEST_F(PortEnumerationTree, VirtualPortsOfAFolderOthersMayWriteAreIgnored)
{
    const fs::path target = root_ / "pts-4";
    Write(target, "");
    fs::create_symlink(target, Folder() / "sim1");
    ASSERT_EQ(EnumerateSerialPorts(Options()).size(), 1u);
    fs::permissions(Folder(), fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::add);
    EXPECT_TRUE(EnumerateSerialPorts(Options()).empty());
}

TEST_F(PortEnumerationTree, MissingFoldersGiveNoPortsWithoutError)
{
    fs::remove_all(root_ / "sys");
    fs::remove_all(root_ / "rt");
    EXPECT_TRUE(EnumerateSerialPorts(Options()).empty());
}

TEST_F(PortEnumerationTree, AtMostLimitPortsRealOnesFirst)
{
    for (int i = 0; i < 45; ++i)
        AddTty("ttyUSB" + std::to_string(i), "usb1/1-1/1-1:1." + std::to_string(i));
    const fs::path target = root_ / "pts-1";
    Write(target, "");
    for (int i = 0; i < 20; ++i)
        fs::create_symlink(target, Folder() / ("sim" + std::to_string(i)));

    const std::vector<SerialPortInfo> ports = EnumerateSerialPorts(Options());
    ASSERT_EQ(ports.size(), 60u);
    EXPECT_EQ(ports[44].path, Dev("ttyUSB44"));
    EXPECT_EQ(ports[45].path, (Folder() / "sim0").string());
    EXPECT_EQ(ports[59].path, (Folder() / "sim14").string());

    const std::vector<SerialPortInfo> few = EnumerateSerialPorts(Options(), 3);
    EXPECT_EQ(Paths(few),
              (std::vector<std::string>{Dev("ttyUSB0"), Dev("ttyUSB1"), Dev("ttyUSB2")}));
    EXPECT_TRUE(EnumerateSerialPorts(Options(), 0).empty());
}

// On the machine running the tests (udev or the sysfs fallback): whatever is found keeps the rules.
TEST_F(PortEnumerationTree, RealSystemListsOnlyExistingNonConsolePorts)
{
    const std::vector<SerialPortInfo> ports = EnumerateSerialPorts();
    EXPECT_LE(ports.size(), 60u);
    for (const SerialPortInfo& port : ports) {
        EXPECT_TRUE(fs::exists(port.path)) << port.path;
        const std::string name = fs::path(port.path).filename().string();
        EXPECT_NE(name, "console");
        EXPECT_NE(name, "ptmx");
        EXPECT_FALSE(name.size() > 3 && name.rfind("tty", 0) == 0 &&
                     std::all_of(name.begin() + 3, name.end(), ::isdigit))
            << name;
    }
}

} // namespace
