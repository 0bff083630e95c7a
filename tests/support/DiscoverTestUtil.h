/*
 * Helpers for the discover command's tests: simulated devices with their
 * identity, firmware and name, routers with an I2C bus and modules behind
 * them, and the packets a device received.
 */
#ifndef DISCOVER_TEST_UTIL_H
#define DISCOVER_TEST_UTIL_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DeviceSim.h"
#include "RouterI2C.h"
#include "UeiStore.h"
#include "aVersion.h"

namespace discovertest {

constexpr uint8_t kSystem = 3;
constexpr uint8_t kOptionVersion = 7;
constexpr uint8_t kOptionName = 32;
constexpr uint8_t kOptionRouteToMe = 20;

/* One simulated device with a UEI store (and, once router() was called, an
 * I2C bus). */
struct SimHub {
    std::unique_ptr<devsim::Device> dev;
    std::unique_ptr<devsim::UeiStore> store;
    std::unique_ptr<devsim::RouterI2C> bus;

    SimHub(uint32_t serial, uint8_t address, uint8_t model)
    {
        devsim::Config cfg;
        cfg.serialNumber = serial;
        cfg.moduleAddress = address;
        cfg.model = model;
        dev = std::make_unique<devsim::Device>(cfg);
        store = std::make_unique<devsim::UeiStore>(*dev);
    }
    ~SimHub()
    {
        bus.reset();
        store.reset();
        dev->stop();
    }

    uint8_t address() const { return dev->config().moduleAddress; }

    /* Firmware of the module at `module` (0: the device itself). */
    void firmware(uint8_t major, uint8_t minor, uint8_t patch, uint32_t build, uint8_t module = 0)
    {
        uint8_t a = module ? module : address();
        store->put(a, kSystem, kOptionVersion, 0, 0, aVersion_Pack(major, minor, patch),
                   devsim::ValueKind::U32);
        store->setBuild(a, build);
    }
    /* Firmware older than 2.10.4 knows no name: a name request is refused. */
    void oldFirmware(uint8_t patch, uint32_t build, uint8_t module = 0)
    {
        uint8_t a = module ? module : address();
        firmware(2, 10, patch, build, a);
        store->erase(a, kSystem, kOptionName, 0);
        store->setError(a, kSystem, kOptionName, 29);
    }
    void name(const std::string& text, uint8_t module = 0)
    {
        store->putBytes(module ? module : address(), kSystem, kOptionName, 0,
                        std::vector<uint8_t>(text.begin(), text.end()));
    }
    devsim::RouterI2C& router()
    {
        if (!bus)
            bus = std::make_unique<devsim::RouterI2C>(*dev);
        return *bus;
    }
    /* A module behind this router, present on the bus at its address. */
    void behind(uint8_t module, uint32_t serial, uint8_t model)
    {
        store->addModule(module, serial, model);
        router().addPresent(module);
    }

    /* Packets the host sent to `module` (0: any) with data starting with
     * `prefix`. */
    std::vector<devsim::Packet> got(const std::vector<uint8_t>& prefix, uint8_t module = 0) const
    {
        std::vector<devsim::Packet> out;
        for (auto& p : dev->received()) {
            if (module != 0 && p.address != module)
                continue;
            if (p.data.size() >= prefix.size() &&
                std::equal(prefix.begin(), prefix.end(), p.data.begin()))
                out.push_back(p);
        }
        return out;
    }
    /* Name requests (gets of system option 32) the module received. */
    size_t nameRequests(uint8_t module = 0) const
    {
        return got({kSystem, (uint8_t)(kOptionName | 0x40)}, module ? module : address()).size();
    }
};

/* Position of the first received packet matching `pred`, or -1. */
inline int indexOf(const devsim::Device& dev,
                   const std::function<bool(const devsim::Packet&)>& pred, bool last = false)
{
    auto got = dev.received();
    int found = -1;
    for (size_t i = 0; i < got.size(); i++) {
        if (pred(got[i])) {
            found = (int)i;
            if (!last)
                break;
        }
    }
    return found;
}

/* The route-to-me sets and I2C requests the router received bracket each
 * other: routing on before the first I2C request, off after the last. */
inline void expectRoutedWalk(const SimHub& router)
{
    const devsim::Device& dev = *router.dev;
    const uint8_t a = router.address();
    auto routeSet = [a](uint8_t v) {
        return [a, v](const devsim::Packet& p) {
            return p == devsim::Packet(a, {kSystem, (uint8_t)(kOptionRouteToMe | 0x80), 0x20, v});
        };
    };
    auto i2c = [a](const devsim::Packet& p) {
        return p.address == a && !p.data.empty() && p.data[0] == devsim::kI2CCommand;
    };
    int on = indexOf(dev, routeSet(1));
    int off = indexOf(dev, routeSet(0), true);
    int first = indexOf(dev, i2c);
    int last = indexOf(dev, i2c, true);
    ASSERT_GE(on, 0) << "routing was never switched on";
    ASSERT_GE(off, 0) << "routing was never switched off";
    ASSERT_GE(first, 0) << "no I2C request";
    EXPECT_LT(on, first);
    EXPECT_GT(off, last);
    uint32_t value = 9;
    EXPECT_TRUE(router.store->get(a, kSystem, kOptionRouteToMe, 0, 0, &value));
    EXPECT_EQ(value, 0u);
}

/* Every even bus address from 2 to 252 except `skip`. */
inline std::vector<uint8_t> walkOrder(uint8_t skip)
{
    std::vector<uint8_t> out;
    for (unsigned a = 2; a <= 252; a += 2)
        if (a != skip)
            out.push_back((uint8_t)a);
    return out;
}

}  // namespace discovertest

#endif
