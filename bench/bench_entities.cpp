/*
 * The power-delivery, measuring and peripheral entity classes over TCP
 * loopback against the device simulator: every accessor of those classes
 * called once per iteration (each one request and one reply).
 *
 * Counters: accessors (calls per sweep), us_per_accessor, plain_rtt_us (the
 * median round trip of a small packet on a plain blocking socket to the
 * same simulator, measured in the same run: the floor of any request) and
 * rt_ratio (us_per_accessor / plain_rtt_us).
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "BenchModule.h"
#include "BenchSocket.h"
#include "DeviceSim.h"
#include "Tessal.h"
#include "UeiStore.h"

using namespace Quenlor::Tessal;
using devsim::ValueKind;

namespace {

constexpr uint8_t kAddr = 6;

// Chooses the simulator kind by size alone: 1 byte gives U8, 2 gives U16 and any other size U32.
template <class T>
ValueKind kindOf()
{
    return sizeof(T) == 1 ? ValueKind::U8 : sizeof(T) == 2 ? ValueKind::U16 : ValueKind::U32;
}

/* Every accessor as a call, and the simulated device primed to answer it. */
struct Sweep {
    // store is built on dev, which is declared first, so both exist before module and before the
    // constructor body runs.
    devsim::Device dev;
    devsim::UeiStore store{dev};
    Module module{kAddr, 0};
    // One closure per accessor, in the order addAll adds them. Each closure holds a shared_ptr to
    // its entity object, which keeps that object alive after addAll returns.
    std::vector<std::function<aErr()>> calls;
    // Stays 0 when the plain measurement fails, and the ratio counters are then left unset.
    double plainUs = 0;
    bool ok = false;

    explicit Sweep(const char* ip)
    {
        if (!dev.listenTcp(ip, 0))
            return;
        /* The plain round trip first, while the socket is the only client. */
        plainUs = benchPlainRoundTripUs(dev.tcpAddress(), dev.tcpPort());
        // addAll runs even when this fails; the benchmark checks ok before calling anything.
        ok = benchConnectModule(module, dev) == aErrNone;
        addAll();
    }

    /* One overload per accessor shape. */
    template <class C, class T>
    void add(std::shared_ptr<C> e, aErr (C::*f)(T*), uint8_t cmd, uint8_t opt)
    {
        // Scalar getters: the option is defined with T's size and 0x01020304 is stored first, so
        // the read has a value to return.
        store.define(cmd, opt, kindOf<T>());
        store.put(kAddr, cmd, opt, 0, 0, 0x01020304u, kindOf<T>());
        calls.push_back([e, f] { T v; return ((*e).*f)(&v); });
    }
    template <class C, class T>
    void add(std::shared_ptr<C> e, aErr (C::*f)(uint8_t, T*), uint8_t cmd, uint8_t opt)
    {
        // Indexed getters: the option is defined with the extra true flag and primed under the
        // same 1 that the closure passes first.
        store.define(cmd, opt, kindOf<T>(), true);
        store.put(kAddr, cmd, opt, 0, 1, 0x01020304u, kindOf<T>());
        calls.push_back([e, f] { T v; return ((*e).*f)(1, &v); });
    }
    template <class C, class T>
    void add(std::shared_ptr<C> e, aErr (C::*f)(T), uint8_t cmd, uint8_t opt)
    {
        // Setters are only defined and nothing is stored ahead; each call writes 1 cast to T.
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
        // Calls with no arguments are defined as actions.
        store.define(cmd, opt, ValueKind::Action);
        calls.push_back([e, f] { return ((*e).*f)(); });
    }
    template <class C, class T>
    void add(std::shared_ptr<C> e, aErr (C::*f)(T*, uint32_t, uint32_t*), uint8_t cmd, uint8_t opt)
    {
        // Byte-array getters: 16 bytes of 0x5A are stored, and the closure offers a 64-byte buffer
        // of 64/sizeof(T) elements (for example 32 for a 2-byte T), larger than what is stored.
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
        // Byte-array setters send all 4 elements for a 1-byte T, and otherwise only the first.
        store.define(cmd, opt, ValueKind::Bytes);
        calls.push_back([e, f] {
            const T data[4] = {1, 2, 3, 4};
            return ((*e).*f)(data, sizeof(T) == 1 ? 4 : 1);
        });
    }

    // SWEEP_CLASS opens a scope per class, makes and initialises one entity object, and expands
    // that class's accessor table. SWEEP_ROW hands each accessor and the class command to the add
    // overload its signature selects, so a row whose signature no overload takes stops the build.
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
        // The data-object methods are added by hand with their own arguments; all of their options
        // are defined before any value is put.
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
        // Eight calls, four reads and four writes or resets, appended after every table accessor.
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

// Each iteration runs every call in order; the first result other than aErrNone ends the benchmark
// with an error and no counters.
void BM_EntityAccessorSweep(benchmark::State& state)
{
    Sweep s("127.0.13.61");
    if (!s.ok) {
        state.SkipWithError("connect");
        return;
    }
    const double plainUs = s.plainUs;
    // One clock spans all iterations, so the per-accessor figure is an average that includes the
    // loop's own overhead.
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
    // The ratio counters need both iterations and a measured baseline, since plainUs is 0 when the
    // plain round trip could not be measured.
    if (state.iterations() > 0 && plainUs > 0) {
        // For example, 20 iterations of a 400-call sweep taking 400000 us give 50 us per accessor;
        // with a 25 us plain round trip, rt_ratio is 2.
        const double perAccessor = us / (double)(state.iterations() * s.calls.size());
        state.counters["us_per_accessor"] = perAccessor;
        state.counters["plain_rtt_us"] = plainUs;
        state.counters["rt_ratio"] = perAccessor / plainUs;
    }
}
// A fixed 20 sweeps, timed by wall clock.
BENCHMARK(BM_EntityAccessorSweep)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
