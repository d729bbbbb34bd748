/*
 * Drives a simulated device through its serial line and checks what it reports, then checks the
 * default channel blocks without any line. The first test is table-driven: each case is written
 * into channel 0's parameter block, values are injected one after another, and every result is
 * read back twice, from the answer frame and from the device's own block. One device serves all
 * cases, so a case must set up whatever it depends on.
 */
#include <gtest/gtest.h>

#include <vector>

#include "sim/simulated_device.h"
#include "termios_client.h"

namespace {

using namespace simtest;

// In the table, points without the window flag set low and high to the same number, so they have a
// single threshold.
struct Point {
    float low, high, hysteresis;
    uint8_t flags, outputs;
};

// The order of steps matters, because inside a hysteresis band the output keeps its last state.
// With threshold 5 and hysteresis 1, the value 4.5 expects 1 after 6 but 0 after 3.9. The
// hysteresis cases therefore start with a value outside the band.
struct SwitchCase {
    const char* name;
    std::vector<Point> points;                    // enabled, at switch points 0, 1, ...
    std::vector<std::pair<float, uint8_t>> steps; // value, expected outputs
};

// The switching outputs in MeasuredValue byte 0 follow the enabled switch points of channel 0
// (range 0..10) through a sequence of values.
TEST(SimulatedSwitchOutputs, FollowTheEnabledSwitchPoints)
{
    const uint8_t W = kSwitchWindowMode, I = kSwitchInvert;
    const std::vector<SwitchCase> cases = {
        {"plain point", {{5, 5, 0, 0, 1}}, {{4, 0}, {6, 1}, {4.9f, 0}}},
        {"inverted point", {{5, 5, 0, I, 2}}, {{4, 2}, {6, 0}}},
        {"window", {{3, 7, 0, W, 1}}, {{2, 0}, {5, 1}, {8, 0}}},
        {"inverted window", {{3, 7, 0, W | I, 1}}, {{2, 1}, {5, 0}, {8, 1}}},
        {"hysteresis", {{5, 5, 1, 0, 1}}, {{6, 1}, {4.5f, 1}, {3.9f, 0}, {4.5f, 0}, {5.1f, 1}}},
        {"inverted hysteresis", {{5, 5, 1, I, 1}}, {{4, 1}, {5.5f, 1}, {6.1f, 0}, {5.5f, 0}}},
        {"window hysteresis", {{3, 7, 1, W, 2}}, {{5, 2}, {7.5f, 2}, {8.5f, 0}, {7.5f, 0}, {6, 2}}},
        {"inverted window hysteresis",
         {{3, 7, 1, W | I, 1}},
         {{8, 1}, {6.5f, 1}, {5.5f, 0}, {6.5f, 0}, {7.5f, 1}}},
        {"two points, two outputs", {{3, 3, 0, 0, 1}, {6, 6, 0, 0, 2}}, {{2, 0}, {4, 1}, {7, 3}}},
        {"no point enabled", {}, {{0, 0}, {9, 0}}},
    };
    sim::LineConfig config;
    auto line = sim::CreateLine(config);
    ASSERT_TRUE(line);
    // Declared after the line, so the client closes its descriptor before the line is destroyed.
    TermiosClient client(line->SlavePath());
    sim::SimulatedDevice* device = line->Device(kDirectAddress);

    for (const SwitchCase& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelParameterBlock block = sim::DefaultChannelBlock(0);
        // Clears the enable bits of the default block, so that only the points of this case count;
        // the case without points relies on it.
        block.switchState = 0;
        for (size_t i = 0; i < c.points.size(); ++i) {
            SwitchPoint& point = block.switchPoints[i];
            point.lowValue = c.points[i].low;
            point.highValue = c.points[i].high;
            point.hysteresis = c.points[i].hysteresis;
            point.switchFlags = static_cast<uint8_t>(kSwitchAdjustable | c.points[i].flags);
            point.outputAssignment = c.points[i].outputs;
            // Bit i enables switch point i, so two points give 0x03.
            block.switchState |= static_cast<uint8_t>(1u << i);
        }
        device->SetBlock(0, block);
        for (const auto& [value, outputs] : c.steps) {
            SCOPED_TRACE(value);
            device->SetMeasuredValue(0, value);
            const std::vector<Frame> answer =
                client.Exchange(MakeReadValue(kDirectAddress, 0), false);
            ASSERT_EQ(answer.size(), 1u);
            MeasuredValue measured;
            CopyPayload(answer[0], measured);
            EXPECT_EQ(measured.OutputStates(), outputs);
            // Bits 4 and 5 hold the output states, above the enable bits: with both set, the shift
            // and mask give 3.
            EXPECT_EQ((device->Block(0).switchState >> 4) & 3, outputs)
                << "the block's output bits follow";
        }
    }
}

TEST(SimulatedDeviceBlocks, FurtherChannelsAreAlikeButTakeNoOutputs)
{
    const ChannelParameterBlock voltage = sim::DefaultChannelBlock(0);
    const ChannelParameterBlock current = sim::DefaultChannelBlock(1);
    EXPECT_EQ(GetAssignedOutputs(voltage), 3);
    EXPECT_EQ(voltage.ioConfig, 0x11);
    EXPECT_EQ(current.ioConfig, 0x22);
    for (int channel = 2; channel < 6; ++channel) {
        SCOPED_TRACE(channel);
        const ChannelParameterBlock block = sim::DefaultChannelBlock(channel);
        // Even channels repeat channel 0 and odd ones channel 1, so channel 3 is compared with
        // current and its scale name must end in " 4".
        const ChannelParameterBlock& like = channel % 2 ? current : voltage;
        EXPECT_EQ(block.rangeTo, like.rangeTo);
        EXPECT_EQ(std::string(block.unitText), std::string(like.unitText));
        EXPECT_EQ(std::string(block.scaleName),
                  std::string(like.scaleName) + " " + std::to_string(channel + 1));
        EXPECT_EQ(GetAssignedOutputs(block), 0);
        EXPECT_EQ(block.ioConfig, 0);
    }
}

} // namespace
