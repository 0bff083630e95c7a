/*
 * The streams that the users of one link have on.  Internal to the library.
 *
 * A device streams what any user of it turned on, once for all of them.  So
 * a stream that one user turns off stays on at the device while another
 * user still has a stream on that one sample could belong to: that user's
 * samples must go on.  The users of a device link are the Links of this
 * process that hold it and, when a local link server serves it, each client
 * of that server; each tells the link what it has on, and asks it before an
 * off goes to the device.
 *
 * Keys as stream requests carry them: module, command, option and index
 * from the high byte down, 0xFF standing for any.
 */
#ifndef _aLinkStreams_H_
#define _aLinkStreams_H_

#include <stdint.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

class aLinkStreamUsers {
public:
    aLinkStreamUsers() = default;
    aLinkStreamUsers(const aLinkStreamUsers&) = delete;
    aLinkStreamUsers& operator=(const aLinkStreamUsers&) = delete;

    /* What one user has on now: `owner` (a Link's record, a server) and,
     * within it, `tag` (a server's client; empty for a Link) name it;
     * `any`: it may have any stream on.  No keys and not `any`: it has
     * none on any more. */
    void set(const void* owner, const std::string& tag, const std::vector<uint32_t>& keys, bool any);
    /* Every user of `owner` has none on any more. */
    void dropOwner(const void* owner);
    /* True when a user other than (owner, tag) has a stream on that one
     * sample could belong to with `key`. */
    bool heldByOther(const void* owner, const std::string& tag, uint32_t key);
    /* Runs `off` (what puts the off of `key` on the link) unless another
     * user has such a stream on; the look and the put are one step against
     * every set, so that no user's "on" can go out between them and be
     * undone by this off.  False when it did not run. */
    bool offUnlessHeld(const void* owner, const std::string& tag, uint32_t key,
                       const std::function<void()>& off);

private:
    struct User {
        const void* owner;
        std::string tag;
        std::vector<uint32_t> keys;
        bool any;
    };
    bool heldLocked(const void* owner, const std::string& tag, uint32_t key) const;

    std::mutex m_lock;
    std::vector<User> m_users; /* under m_lock */
};

/* ---- by link id (aLink.cpp); an unknown link has no users ---- */
void aLinkStreams_Set(uint32_t link, const void* owner, const std::string& tag,
                      const std::vector<uint32_t>& keys, bool any);
void aLinkStreams_DropOwner(uint32_t link, const void* owner);
bool aLinkStreams_HeldByOther(uint32_t link, const void* owner, const std::string& tag, uint32_t key);
bool aLinkStreams_OffUnlessHeld(uint32_t link, const void* owner, const std::string& tag, uint32_t key,
                                const std::function<void()>& off);

#endif /* _aLinkStreams_H_ */
