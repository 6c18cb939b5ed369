// The run loop and the wiring of the machine, with a stand-in processor.
#include <gtest/gtest.h>

#include <random>

#include "fake_cpu.h"
#include "machine/machine.h"

namespace wiisim {
namespace {

// Installs the probe through the global before a test body builds its Machine, and removes it
// afterwards. Tests use the probe to see the interrupt line and to run guest accesses from on_run.
struct MachineTest : ::testing::Test {
    FakeCpuProbe probe;
    void SetUp() override { g_fake_cpu = &probe; }
    void TearDown() override { g_fake_cpu = nullptr; }
};

TEST_F(MachineTest, VirtualTimeLimit) {
    Machine m(MachineConfig{});
    RunResult r = m.run({1'000'000, 0});
    EXPECT_EQ(r.outcome, RunOutcome::Limit);
    EXPECT_EQ(m.clock().now(), 1'000'000u);
}

TEST_F(MachineTest, PowerButtonReachesTheProcessorThroughBothControllers) {
    Machine m(MachineConfig{});
    Bus& bus = m.memory();
    auto w = [&](uint32_t a, uint32_t v) { ASSERT_TRUE(bus.write(a, 4, v, 0)); };
    // The path is opened from the processor outward: Flipper's mask, then Hollywood's, then the
    // GPIO registers. A mask left closed at either controller would keep the button from reaching
    // the processor.
    w(0x0c003004, 1u << 14);     // Flipper: Hollywood cascade
    w(0x0d800034, 1u << 10);     // Hollywood: GPIO
    w(0x0d8000cc, 0x1);          // interrupt while POWER is high
    w(0x0d8000d0, 0xffffffff);
    w(0x0d8000d4, 0x1);
    EXPECT_FALSE(probe.external_interrupt);
    m.schedule_button(Button::Power, 5000, true);
    // Limits are absolute clock values, not durations: this run ends before the press at 5000 and
    // the next one passes it.
    m.run({4000, 0});
    EXPECT_FALSE(probe.external_interrupt);
    m.run({6000, 0});
    EXPECT_TRUE(probe.external_interrupt);
}

TEST_F(MachineTest, GuestPowerOffStopsTheRun) {
    Machine m(MachineConfig{});
    Bus& bus = m.memory();
    // The guest's stores happen while the processor runs.
    probe.on_run = [&](uint64_t) {
        // Until 3000 the callback does nothing. Then it clears bit 1 in the owner register and
        // sets it in 0xe4 and 0xe0, which together request the power-off.
        if (m.clock().now() < 3000) return;
        uint64_t owner;
        bus.read(0x0d8000fc, 4, owner, 0);
        bus.write(0x0d8000fc, 4, owner & ~2u, 0);
        bus.write(0x0d8000e4, 4, 2, 0);
        bus.write(0x0d8000e0, 4, 2, 0);
    };
    // The empty event breaks the run every 1000 units, so the processor callback gets a turn with
    // the clock at exactly 3000.
    m.add_periodic(1000, [] {});
    RunResult r = m.run({1'000'000, 0});
    EXPECT_EQ(r.outcome, RunOutcome::PowerOff);
    EXPECT_EQ(m.clock().now(), 3000u);
}

TEST_F(MachineTest, ResetRegisterRestarts) {
    Machine m(MachineConfig{});
    probe.on_run = [&](uint64_t) { m.memory().write(0x0d800194, 4, 0, 0); };
    EXPECT_EQ(m.run({1000, 0}).outcome, RunOutcome::Restart);
}

TEST_F(MachineTest, UnmappedAccessIsAGuestFaultWhenAskedFor) {
    MachineConfig config;
    config.stop_on_unmapped = true;
    Machine m(config);
    m.memory().set_unmapped_report(nullptr);
    probe.on_run = [&](uint64_t) {
        uint64_t v;
        m.memory().read(0x0c004000, 2, v, 0x1234);
    };
    RunResult r = m.run({1000, 0});
    EXPECT_EQ(r.outcome, RunOutcome::GuestFault);
    EXPECT_EQ(r.detail, "unmapped read of 2 bytes at 0x0c004000 (pc 0x00001234)");
    // The fault ends the run before any virtual time is counted for that slice.
    EXPECT_EQ(m.clock().now(), 0u);
}

TEST_F(MachineTest, MiniHeaderIsInPlaceAtPowerOn) {
    Machine m(MachineConfig{});
    uint64_t ptr;
    ASSERT_TRUE(m.memory().read(IpcMini::kHeaderPointer, 4, ptr, 0));
    uint64_t magic;
    ASSERT_TRUE(m.memory().read(uint32_t(ptr), 4, magic, 0));
    EXPECT_EQ(magic, 0x49504301u);  // "IPC", version 1
}

TEST_F(MachineTest, PeriodicEventsKeepFiring) {
    Machine m(MachineConfig{});
    int ticks = 0;
    m.add_periodic(100, [&] { ++ticks; });
    m.run({1050, 0});
    // Ticks fall at 100, 200 and so on to 1000; the next, at 1100, lies past the limit.
    EXPECT_EQ(ticks, 10);
    // A callback may choose when it runs next (the console poll, while the guest naps).
    std::vector<uint64_t> at;
    // The first call comes 50 after the current 1050, and each return value is the delay to the
    // next. Two returns of 100 give 1200 and 1300, then 1000 gives 2300; 3300 is beyond the run.
    m.add_periodic_variable(50, [&] {
        at.push_back(m.clock().now());
        return at.size() < 3 ? 100 : 1000;
    });
    m.run({3000, 0});
    EXPECT_EQ(at, (std::vector<uint64_t>{1100, 1200, 1300, 2300}));
}

// Nothing a guest stores or loads, wherever and however wide, may take the
// model down; it may only ask it to stop (power-off, reset).
TEST_F(MachineTest, RandomRegisterTrafficIsSurvived) {
    MachineConfig config;
    Machine m(config);
    m.memory().set_unmapped_report(nullptr);
    // The fixed seed keeps the generator's sequence the same from run to run, so a failure can be
    // repeated.
    std::mt19937 rng(12345);
    const uint32_t windows[][2] = {
        {0x0c002000, 0x100}, {0x0c003000, 0x100}, {0x0d000000, 0x400}, {0x0d006800, 0x40},
        {0x0d800000, 0x400}, {0x13fff000, 0x1000}, {0x0c000000, 0x02000000},
    };
    const unsigned sizes[] = {1, 2, 4, 8};
    for (int i = 0; i < 200000; ++i) {
        // The modulus must equal the number of rows in windows.
        const uint32_t* w = windows[rng() % 7];
        // The address is not aligned to the size, so accesses may straddle registers or run past
        // the window's end.
        uint32_t addr = w[0] + rng() % w[1];
        unsigned size = sizes[rng() % 4];
        uint64_t value = uint64_t(rng()) << 32 | rng();
        if (rng() % 2)
            m.memory().write(addr, size, value, 0);
        else
            m.memory().read(addr, size, value, 0);
    }
    EXPECT_GT(m.memory().unmapped_accesses(), 0u);
}

}  // namespace
}  // namespace wiisim
