/*
 * Helpers for object-layer tests: a simulated device with its UEI store on
 * its own 127.0.0.x address, and a Module connected to it over TCP.
 */
#ifndef API_TEST_UTIL_H
#define API_TEST_UTIL_H

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DeviceSim.h"
#include "LinkTestUtil.h"
#include "Tessal.h"
#include "UeiStore.h"
#include "aLink.h"

namespace apitest {

/* The configuration every command uses: no link server, no fallback. */
inline Quenlor::Tessal::NimboConfig offlineConfig()
{
    Quenlor::Tessal::NimboConfig c;
    c.enabled = 0;
    c.fallback = 0;
    c.localOnly = 1;
    c.assignedPort = 0;
    c.networkInterface = linktest::ipv4("127.0.0.1");
    return c;
}

inline linkSpec tcpSpec(const devsim::Device& dev)
{
    linkSpec s;
    memset(&s, 0, sizeof s);
    s.type = linkTypeTCPIP;
    s.serialNumber = dev.config().serialNumber;
    s.moduleAddress = dev.config().moduleAddress;
    s.routerAddress = dev.config().moduleAddress;
    s.routerSerialNumber = dev.config().serialNumber;
    s.model = dev.config().model;
    s.transport = dev.tcpAddress();
    s.transport2 = dev.tcpPort();
    return s;
}

/* A device on `ip` with a UEI store, and (after connect()) a Module on it. */
struct SimDevice {
    std::unique_ptr<devsim::Device> dev;
    std::unique_ptr<devsim::UeiStore> store;

    explicit SimDevice(const std::string& ip, devsim::Config cfg = devsim::Config())
    {
        dev = std::make_unique<devsim::Device>(cfg);
        store = std::make_unique<devsim::UeiStore>(*dev);
        std::string err;
        EXPECT_TRUE(dev->listenTcp(ip, 0, &err)) << err;
    }
    ~SimDevice()
    {
        store.reset();
        dev->stop();
    }
    linkSpec spec() const { return tcpSpec(*dev); }
};

/* A Module of `address` connected to the simulated device over TCP with
 * the offline configuration; null (and a test failure) when it does not
 * connect. */
inline std::unique_ptr<Quenlor::Tessal::Module> connectedModule(const SimDevice& sim,
                                                                uint8_t address)
{
    auto module = std::make_unique<Quenlor::Tessal::Module>(address, 0);
    module->setConfig(offlineConfig());
    aErr e = module->connectFromSpec(sim.spec());
    EXPECT_EQ(e, aErrNone);
    return e == aErrNone ? std::move(module) : nullptr;
}

/* Modules a test makes one after another and keeps until the list goes. */
struct ModuleList {
    std::vector<std::unique_ptr<Quenlor::Tessal::Module>> modules;

    /* One more Module, connected by `connect`; null (and a test failure)
     * when it does not connect.  A device answers only two identification
     * queries that come less than 50 ms apart: each Module after the first
     * is made 100 ms after the one before. */
    Quenlor::Tessal::Module* add(const std::function<aErr(Quenlor::Tessal::Module&)>& connect)
    {
        if (!modules.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto m = std::make_unique<Quenlor::Tessal::Module>(0, (uint8_t)0);
        aErr e = connect(*m);
        EXPECT_EQ(e, aErrNone);
        if (e != aErrNone)
            return nullptr;
        modules.push_back(std::move(m));
        return modules.back().get();
    }
    /* One more Module of the device with this serial number over USB, on
     * the default configuration: through this process's link server. */
    Quenlor::Tessal::Module* addServed(uint32_t serialNumber)
    {
        return add([serialNumber](Quenlor::Tessal::Module& m) { return m.connect(linkTypeUSB, serialNumber); });
    }
    void clear() { modules.clear(); }
    bool empty() const { return modules.empty(); }
};

/* Packets the host sent, without the link's own force-route packets. */
inline std::vector<devsim::Packet> requests(const devsim::Device& dev)
{
    std::vector<devsim::Packet> out;
    for (auto& p : dev.received())
        if (p.address != 0xAF)
            out.push_back(p);
    return out;
}

/* Nothing the host sent reached the device in a short while. */
inline bool nothingSent(const devsim::Device& dev)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return requests(dev).empty();
}

/* The low `n` bytes of `v`, most significant first (a UEI value as sent). */
inline std::vector<uint8_t> bigEndianBytes(uint32_t v, int n)
{
    std::vector<uint8_t> out;
    for (int i = n - 1; i >= 0; i--)
        out.push_back((uint8_t)(v >> (8 * i)));
    return out;
}

/* The demangled names of the functions libtessal.so exports (type T in
 * `nm -DC --defined-only`); empty when the library or nm cannot be read. */
inline std::set<std::string> exportedFunctions()
{
    std::set<std::string> symbols;
    Dl_info info{};
    if (dladdr((void*)&aLink_GetStatus, &info) == 0 || info.dli_fname == nullptr)
        return symbols;
    const std::string cmd = std::string("nm -DC --defined-only '") + info.dli_fname + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return symbols;
    char line[4096];
    while (fgets(line, sizeof line, p) != nullptr) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        /* "<address> T <name>" */
        size_t sp = s.find(' ');
        if (sp == std::string::npos || s.size() < sp + 3 || s[sp + 1] != 'T')
            continue;
        symbols.insert(s.substr(sp + 3));
    }
    if (pclose(p) != 0)
        symbols.clear();
    return symbols;
}

}  // namespace apitest

#endif
