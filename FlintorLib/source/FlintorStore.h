/*
 * The per-user store: one directory per device (named "%08X" by serial
 * number) holding its attribute file ".settings" and its BIRD files.
 */
#ifndef FLINTOR_STORE_H
#define FLINTOR_STORE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Attributes.h"
#include "aDirectory.h"
#include "aError.h"

class BirdFile;
class FlintorDisplayInterface;

class StoreItem {
public:
    StoreItem();
    /* Loads the attributes from name/path/.settings (created when missing). */
    StoreItem(const std::string& name, const std::string& path, uint8_t flag);
    /* The same without touching any attribute file. */
    static StoreItem withoutAttributes(const std::string& name, const std::string& path,
                                       uint8_t flag);

    bool isValid() const { return !name.empty() && !path.empty(); }
    std::string fullPath() const;

    std::string name;  /* directory holding the entry */
    std::string path;  /* the entry's own name */
    uint8_t flag;      /* 1 directory, 0 file, 2 not set */
    Attributes attributes;
};

/*
 * An advisory lock (flock) on a device's lock file in the store root, held
 * while a command changes that device's directory.  Re-entrant within the
 * process; released when the last holder goes.
 */
class StoreLock {
public:
    StoreLock() = default;
    StoreLock(StoreLock&& other) noexcept : m_path(std::move(other.m_path)) { other.m_path.clear(); }
    StoreLock& operator=(StoreLock&& other) noexcept;
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    ~StoreLock() { release(); }

    bool held() const { return !m_path.empty(); }
    void release();

private:
    friend class FlintorStore;
    std::string m_path;
};

class FlintorStore {
public:
    explicit FlintorStore(const char* root);

    void createDirectory(const char* path);
    StoreItem deviceDirectory(uint32_t serial);
    StoreItem deviceDirectory(const char* name);
    bool FindDevice(uint32_t serial, StoreItem* item);
    bool FindDevice(const char* name, StoreItem* item);
    bool listBirds(uint32_t serial, std::vector<StoreItem>* out);
    BirdFile GetBird(const StoreItem& item, const char* fileName);
    /* Takes the device's lock, waiting while another run holds it (with a
     * message on `display`).  Not held on failure, with the reason in words
     * in *problem. */
    StoreLock lockDevice(uint32_t serial, FlintorDisplayInterface* display, std::string* problem);

    /* Replaces item/fileName atomically.  aErrMedia: replaced, but not yet
     * safely on disk.  lastError() says in words why a write failed. */
    aErr writeFile(const StoreItem& item, const char* fileName, const uint8_t* data,
                   uint32_t length);
    /* As writeFile, but the bytes are stored only when they form a BIRD file
     * that loads; else aErrParse and nothing changes. */
    aErr writeBird(const StoreItem& item, const char* fileName, const uint8_t* data,
                   uint32_t length);
    /* Removes a device directory made by deviceDirectory, when it holds
     * nothing but its attribute file. */
    bool removeEmptyDevice(const StoreItem& item);

    const std::string& root() const { return m_root; }
    const std::string& lastError() const { return m_lastError; }

    static bool _find_item(const aDirectoryEntry* entry, void* context);
    static bool _find_items(const aDirectoryEntry* entry, void* context);

private:
    std::string m_root;
    std::string m_lastError;
};

std::unique_ptr<FlintorStore> Create_Store(FlintorDisplayInterface* display,
                                           const std::string& workDirectory, const char* label);

#endif
