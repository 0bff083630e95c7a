/*
 * A data race planted on purpose between the main thread and the handler of
 * a czmq actor, for the ThreadSanitizer build only.  test_tsan_suppressions
 * runs this program with the suppression file the test command uses: the
 * sanitizer must report the race.  A suppression line broad enough to hide
 * races in code that czmq's actor threads run (a czmq module or function
 * pattern, say) hides this one too.
 *
 * The two writes to gShared come after the actor's start-up handshake on
 * both sides, and nothing the sanitizer can see orders them: the main thread
 * learns that the actor has written through a relaxed atomic flag, which
 * orders the accesses in time only.  So the race is reported on every run,
 * not only when the two writes happen to come close together.
 *
 * Exit codes: 0 when the program ran to its end (no report stopped it), 3
 * when the actor did not write within 10 s.  With halt_on_error=1 the
 * sanitizer ends the program at its report, with its own exit code.
 */
#include <czmq.h>

#include <time.h>

#include <atomic>
#include <cstdio>

namespace {

int gShared = 0;  // plain int: the planted race
std::atomic<int> gActorWrote{0};

}  // namespace

extern "C" {

__attribute__((noinline)) void flintorProbeActorWrite(void)
{
    gShared = 1;
}

__attribute__((noinline)) void flintorProbeMainWrite(void)
{
    gShared += 2;
}

/* The actor's handler: czmq runs it on the thread it creates for the
 * actor. */
void flintorProbeActor(zsock_t* pipe, void* args)
{
    (void)args;
    zsock_signal(pipe, 0);
    flintorProbeActorWrite();
    gActorWrote.store(1, std::memory_order_relaxed);
    // Until zactor_destroy sends "$TERM".
    char* command = zstr_recv(pipe);
    zstr_free(&command);
}

}  // extern "C"

int main()
{
    zactor_t* actor = zactor_new(flintorProbeActor, nullptr);
    if (actor == nullptr) {
        std::fprintf(stderr, "tsan_race_probe: zactor_new failed\n");
        return 2;
    }
    // Bounded: 10 s in steps of 1 ms.
    int waited = 0;
    while (gActorWrote.load(std::memory_order_relaxed) == 0 && waited < 10000) {
        struct timespec step = {0, 1000000};
        nanosleep(&step, nullptr);
        waited++;
    }
    if (gActorWrote.load(std::memory_order_relaxed) == 0) {
        std::fprintf(stderr, "tsan_race_probe: the actor did not write within 10 s\n");
        zactor_destroy(&actor);
        return 3;
    }
    flintorProbeMainWrite();
    zactor_destroy(&actor);
    std::printf("tsan_race_probe: ran to its end, shared value %d\n", gShared);
    return 0;
}
