/*
 * The power-delivery, measuring and peripheral entity classes over TCP
 * loopback against the device simulator:
 *  - BM_EntityPlainSocketRoundTrip: one UEI get written and its reply read
 *    on a plain blocking socket (the floor of any request);
 *  - BM_EntityAccessorSweep: every accessor of those classes called once
 *    per iteration (each one request and one reply), with the time per
 *    accessor as a counter to set beside the plain round trip.
 */
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "BenchSocket.h"
#include "DeviceSim.h"
#include "Tessal.h"
#include "UeiStore.h"

using namespace Quenlor::Tessal;
using devsim::ValueKind;

namespace {

constexpr uint8_t kAddr = 6;

uint32_t ipv4(const char* dotted)
{
    in_addr a;
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

template <class T>
ValueKind kindOf()
{
    return sizeof(T) == 1 ? ValueKind::U8 : sizeof(T) == 2 ? ValueKind::U16 : ValueKind::U32;
}

/* Every accessor as a call, and the simulated device primed to answer it. */
struct Sweep {
    devsim::Device dev;
    devsim::UeiStore store{dev};
    Module module{kAddr, 0};
    std::vector<std::function<aErr()>> calls;
    bool ok = false;

    explicit Sweep(const char* ip)
    {
        if (!dev.listenTcp(ip, 0))
            return;
        NimboConfig c;
        c.enabled = 0;
        c.fallback = 0;
        module.setConfig(c);
        linkSpec s;
        memset(&s, 0, sizeof s);
        s.type = linkTypeTCPIP;
        s.transport = dev.tcpAddress();
        s.transport2 = dev.tcpPort();
        ok = module.connectFromSpec(s) == aErrNone;
        addAll();
    }

    /* One overload per accessor shape. */
    template <class C, class T>
    void add(std::shared_ptr<C> e, aErr (C::*f)(T*), uint8_t cmd, uint8_t opt)
    {
        store.define(cmd, opt, kindOf<T>());
        store.put(kAddr, cmd, opt, 0, 0, 0x01020304u, kindOf<T>());
        calls.push_back([e, f] { T v; return ((*e).*f)(&v); });
    }
    template <class C, class T>
    void add(std::shared_ptr<C> e, aErr (C::*f)(uint8_t, T*), uint8_t cmd, uint8_t opt)
    {
        store.define(cmd, opt, kindOf<T>(), true);
        store.put(kAddr, cmd, opt, 0, 1, 0x01020304u, kindOf<T>());
        calls.push_back([e, f] { T v; return ((*e).*f)(1, &v); });
    }
    template <class C, class T>
    void add(std::shared_ptr<C> e, aErr (C::*f)(T), uint8_t cmd, uint8_t opt)
    {
        store.define(cmd, opt, kindOf<T>());
        calls.push_back([e, f] { return ((*e).*f)((T)1); });
    }
    template <class C, class T>
    void add(std::shared_ptr<C> e, aErr (C::*f)(uint8_t, T), uint8_t cmd, uint8_t opt)
    {
        store.define(cmd, opt, kindOf<T>(), true);
        calls.push_back([e, f] { return ((*e).*f)(1, (T)1); });
    }
    template <class C>
    void add(std::shared_ptr<C> e, aErr (C::*f)(), uint8_t cmd, uint8_t opt)
    {
        store.define(cmd, opt, ValueKind::Action);
        calls.push_back([e, f] { return ((*e).*f)(); });
    }
    template <class C, class T>
    void add(std::shared_ptr<C> e, aErr (C::*f)(T*, uint32_t, uint32_t*), uint8_t cmd, uint8_t opt)
    {
        store.define(cmd, opt, ValueKind::Bytes);
        store.putBytes(kAddr, cmd, opt, 0, std::vector<uint8_t>(16, 0x5A));
        calls.push_back([e, f] {
            T buf[64 / sizeof(T)];
            uint32_t got = 0;
            return ((*e).*f)(buf, 64 / sizeof(T), &got);
        });
    }
    template <class C, class T>
    void add(std::shared_ptr<C> e, aErr (C::*f)(const T*, uint32_t), uint8_t cmd, uint8_t opt)
    {
        store.define(cmd, opt, ValueKind::Bytes);
        calls.push_back([e, f] {
            const T data[4] = {1, 2, 3, 4};
            return ((*e).*f)(data, sizeof(T) == 1 ? 4 : 1);
        });
    }

    void addAll()
    {
#define SWEEP_ROW(kind, name, option) add(e, &Cls::name, cmd, option);
#define SWEEP_CLASS(C, TABLE, CMD)             \
    {                                          \
        using Cls = C;                         \
        const uint8_t cmd = CMD;               \
        auto e = std::make_shared<C>();        \
        e->init(&module, 0);                   \
        TABLE(SWEEP_ROW)                       \
    }
        SWEEP_CLASS(PowerDeliveryClass, aPOWERDELIVERY_ACCESSORS, cmdPOWERDELIVERY)
        SWEEP_CLASS(RailClass, aRAIL_ACCESSORS, cmdRAIL)
        SWEEP_CLASS(TemperatureClass, aTEMPERATURE_ACCESSORS, cmdTEMPERATURE)
        SWEEP_CLASS(AnalogClass, aANALOG_ACCESSORS, cmdANALOG)
        SWEEP_CLASS(DigitalClass, aDIGITAL_ACCESSORS, cmdDIGITAL)
        SWEEP_CLASS(RelayClass, aRELAY_ACCESSORS, cmdRELAY)
        SWEEP_CLASS(MuxClass, aMUX_ACCESSORS, cmdMUX)
        SWEEP_CLASS(PointerClass, aPOINTER_ACCESSORS, cmdPOINTER)
        SWEEP_CLASS(RCServoClass, aRCSERVO_ACCESSORS, cmdRCSERVO)
        SWEEP_CLASS(SignalClass, aSIGNAL_ACCESSORS, cmdSIGNAL)
        SWEEP_CLASS(EqualizerClass, aEQUALIZER_ACCESSORS, cmdEQUALIZER)
        SWEEP_CLASS(UARTClass, aUART_ACCESSORS, cmdUART)
        SWEEP_CLASS(USBSystemClass, aUSBSYSTEM_ACCESSORS, cmdUSBSYSTEM)
        SWEEP_CLASS(EthernetClass, aETHERNET_ACCESSORS, cmdETHERNET)
        SWEEP_CLASS(POEClass, aPOE_ACCESSORS, cmdPOE)
        SWEEP_CLASS(HDBaseTClass, aHDBASET_ACCESSORS, cmdHDBASET)
#undef SWEEP_CLASS
#undef SWEEP_ROW
        /* The attribute-addressed data-object methods. */
        auto pd = std::make_shared<PowerDeliveryClass>();
        pd->init(&module, 0);
        for (uint8_t opt : {pdPowerDataObjectOption, pdRequestDataObjectOption})
            store.define(cmdPOWERDELIVERY, opt, ValueKind::U32, true);
        for (uint8_t opt : {pdPowerDataObjectEnabledOption, pdNumberOfPowerDataObjectsOption})
            store.define(cmdPOWERDELIVERY, opt, ValueKind::U8, true);
        store.define(cmdPOWERDELIVERY, pdResetPowerDataObjectOption, ValueKind::U8);
        store.put(kAddr, cmdPOWERDELIVERY, pdPowerDataObjectOption, 0, 0x85, 1, ValueKind::U32);
        store.put(kAddr, cmdPOWERDELIVERY, pdPowerDataObjectEnabledOption, 0, 0x85, 1, ValueKind::U8);
        store.put(kAddr, cmdPOWERDELIVERY, pdNumberOfPowerDataObjectsOption, 0, 0x80, 1, ValueKind::U8);
        store.put(kAddr, cmdPOWERDELIVERY, pdRequestDataObjectOption, 0, 0x80, 1, ValueKind::U32);
        calls.push_back([pd] { uint32_t v; return pd->getPowerDataObject(0, 2, 5, &v); });
        calls.push_back([pd] { return pd->setPowerDataObject(2, 5, 1); });
        calls.push_back([pd] { uint8_t v; return pd->getPowerDataObjectEnabled(2, 5, &v); });
        calls.push_back([pd] { return pd->setPowerDataObjectEnabled(2, 5, 1); });
        calls.push_back([pd] { uint8_t v; return pd->getNumberOfPowerDataObjects(0, 2, &v); });
        calls.push_back([pd] { return pd->resetPowerDataObjectToDefault(2, 5); });
        calls.push_back([pd] { uint32_t v; return pd->getRequestDataObject(0, &v); });
        calls.push_back([pd] { return pd->setRequestDataObject(1); });
    }
};

void BM_EntityPlainSocketRoundTrip(benchmark::State& state)
{
    devsim::Device dev;
    devsim::UeiStore store(dev);
    if (!dev.listenTcp("127.0.13.60", 0)) {
        state.SkipWithError("listen");
        return;
    }
    store.put(kAddr, cmdRAIL, 1, 0, 0, 5000, ValueKind::U32);
    int fd = benchConnect(ipv4("127.0.13.60"), dev.tcpPort());
    if (fd < 0) {
        state.SkipWithError("connect");
        return;
    }
    /* RailClass::getVoltage as wire bytes: address, length, data. */
    const uint8_t request[] = {kAddr, 3, cmdRAIL, 0x41, 0x20};
    uint8_t reply[9];
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (send(fd, request, sizeof request, MSG_NOSIGNAL) != (ssize_t)sizeof request ||
            !benchReadAll(fd, reply, sizeof reply)) {
            state.SkipWithError("io");
            break;
        }
    }
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    close(fd);
    if (state.iterations() > 0)
        state.counters["us_per_round_trip"] = us / (double)state.iterations();
}
BENCHMARK(BM_EntityPlainSocketRoundTrip)->Iterations(5000)->UseRealTime();

void BM_EntityAccessorSweep(benchmark::State& state)
{
    Sweep s("127.0.13.61");
    if (!s.ok) {
        state.SkipWithError("connect");
        return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (auto& c : s.calls) {
            if (c() != aErrNone) {
                state.SkipWithError("accessor failed");
                return;
            }
        }
    }
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    state.counters["accessors"] = (double)s.calls.size();
    if (state.iterations() > 0)
        state.counters["us_per_accessor"] = us / (double)(state.iterations() * s.calls.size());
}
BENCHMARK(BM_EntityAccessorSweep)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
