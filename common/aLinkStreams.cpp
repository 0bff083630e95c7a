/*
 * Keeps, under one mutex, each user of a link with the stream keys it has on, so that an off goes
 * to the device only when no other user holds a key that one sample could share. set adds,
 * replaces or removes one (owner, tag) entry, dropOwner removes every entry of an owner, and
 * heldByOther and offUnlessHeld search the other entries through heldLocked.
 */
#include "aLinkStreams.h"

#include "aStream_Client.h"

#include <algorithm>

void aLinkStreamUsers::set(const void* owner, const std::string& tag, const std::vector<uint32_t>& keys,
                           bool any)
{
    std::lock_guard<std::mutex> g(m_lock);
    auto it = std::find_if(m_users.begin(), m_users.end(),
                           [&](const User& u) { return u.owner == owner && u.tag == tag; });
    if (keys.empty() && !any) {
        if (it != m_users.end())
            m_users.erase(it);
        return;
    }
    try {
        if (it == m_users.end()) {
            m_users.push_back(User{owner, tag, keys, any});
        } else {
            it->keys = keys;
            it->any = any;
        }
    } catch (...) {
        /* no memory to keep its keys: it may have any on */
        if (it != m_users.end())
            it->any = true;
    }
}

void aLinkStreamUsers::dropOwner(const void* owner)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_users.erase(std::remove_if(m_users.begin(), m_users.end(),
                                 [owner](const User& u) { return u.owner == owner; }),
                  m_users.end());
}

bool aLinkStreamUsers::heldLocked(const void* owner, const std::string& tag, uint32_t key) const
{
    for (const User& u : m_users) {
        // The asking user's own entry is skipped, so only other users' keys can hold its off.
        if (u.owner == owner && u.tag == tag)
            continue;
        if (u.any)
            return true;
        for (uint32_t k : u.keys)
            if (aClient_StreamKeysOverlap(k, key))
                return true;
    }
    return false;
}

bool aLinkStreamUsers::heldByOther(const void* owner, const std::string& tag, uint32_t key)
{
    std::lock_guard<std::mutex> g(m_lock);
    return heldLocked(owner, tag, key);
}

bool aLinkStreamUsers::offUnlessHeld(const void* owner, const std::string& tag, uint32_t key,
                                     const std::function<void()>& off)
{
    std::lock_guard<std::mutex> g(m_lock);
    if (heldLocked(owner, tag, key))
        return false;
    // off runs while m_lock is held, so a concurrent set waits until it returns; off must not call
    // back into this object, since the mutex is not recursive.
    off();
    return true;
}
