/*
 * Loads BIRD firmware files from disk or memory into one owned payload and edits image bytes in
 * place. load and loadBytes check sizes and hand the raw bytes to loadImage, which inflates the
 * zlib stream into data, walks the payload into BirdObject records that point into data, and reads
 * the offsets object. Because the records hold pointers into data, data lives until reset, a move
 * or destruction. The description accessors, setSerialNumber and transformImage all work through
 * those records, so a file must be loaded first. A failed load leaves a reason in loadError.
 */
#include "BirdFile.h"

#include "Log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace {

const char kLoadFailed[] = "Failed to load bird data";

// Reads the file's big-endian numbers, e.g. bytes 00 00 01 02 give 0x102.
uint32_t readBE32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Little-endian read, used only to log the serial number being replaced.
uint32_t readLE32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

bool headerOk(const uint8_t* b)
{
    // Requires exactly six readable bytes; callers check the length first.
    return b[0] == 'b' && b[1] == 'i' && b[2] == 'r' && b[3] == 'd' && b[4] != 0 && b[5] != 0;
}

int openRead(const char* path)
{
    int fd;
    do {
        // Non-blocking, so that a FIFO in place of a file cannot hang the open.
        fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

/* Reads up to `count` bytes; stops early only at the end of the file or on
 * an error (returns -1 with errno). */
ssize_t readFully(int fd, uint8_t* buffer, size_t count)
{
    // Loops because read may return fewer bytes than asked, or be interrupted by a signal.
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::read(fd, buffer + done, count - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        done += size_t(n);
    }
    return ssize_t(done);
}

} // namespace

BirdFile::BirdFile() = default;

BirdFile::BirdFile(const char* fileName)
{
    // A null name becomes "", which load rejects with "no file name".
    filename = fileName ? fileName : "";
    if (!load()) {
        // The destructor does not run for a constructor that throws.
        reset();
        throw std::runtime_error(kLoadFailed);
    }
}

BirdFile::BirdFile(const uint8_t* bytes, size_t size, const char* name)
{
    // A null or empty name falls back to "<memory>", which appears only in log lines.
    filename = (name && *name) ? name : "<memory>";
    if (!loadBytes(bytes, size)) {
        reset();
        throw std::runtime_error(kLoadFailed);
    }
}

// Members start from their default initialisers (data is null), so the free in the assignment does
// nothing here.
BirdFile::BirdFile(BirdFile&& other) noexcept
{
    *this = std::move(other);
}

BirdFile& BirdFile::operator=(BirdFile&& other) noexcept
{
    if (this == &other)
        return *this;
    // Releases this object's own payload before taking the other's pointer.
    free(data);
    filename = std::move(other.filename);
    magic = other.magic;
    format = other.format;
    checksum = other.checksum;
    objectCount = other.objectCount;
    // The objects point into the payload, which moves with them unchanged.
    objects = std::move(other.objects);
    hasOffsets = other.hasOffsets;
    serialNumberOffset = other.serialNumberOffset;
    descriptorOffset = other.descriptorOffset;
    data = other.data;
    dataLength = other.dataLength;
    loadError = std::move(other.loadError);

    other.filename.clear();
    other.loadError.clear();
    // Cleared before other.reset so that reset cannot free the payload this object now owns.
    other.data = nullptr;
    other.reset();
    return *this;
}

BirdFile::~BirdFile()
{
    free(data);
}

void BirdFile::reset()
{
    free(data);
    data = nullptr;
    dataLength = 0;
    magic = 0;
    format = 0;
    checksum = 0;
    objectCount = 0;
    objects.clear();
    hasOffsets = false;
    serialNumberOffset = 0;
    descriptorOffset = 0;
}

bool BirdFile::load()
{
    const char* name = filename.c_str();
    Log_Debug(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", name);
    // Drops any earlier payload and records first, so a failed load leaves an empty object.
    reset();
    loadError.clear();
    if (filename.empty()) {
        loadError = "no file name";
        Log_Debug(DEBUG_BirdFile, "BIRDFILE: BIRD file not found [%s]\n", name);
        return false;
    }
    struct stat st;
    // The first stat only tells a missing file apart and logs it as not found; the checked size
    // comes from fstat on the opened descriptor.
    if (::stat(name, &st) != 0) {
        loadError = strerror(errno);
        Log_Debug(DEBUG_BirdFile, "BIRDFILE: BIRD file not found [%s]\n", name);
        return false;
    }
    int fd = openRead(name);
    if (fd < 0) {
        loadError = strerror(errno);
        Log_Debug(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", name);
        return false;
    }
    // EISDIR stands for any file that is not regular; the message below names a real directory by
    // its system text and anything else as "not a regular file".
    int statError = ::fstat(fd, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EISDIR);
    if (statError != 0) {
        loadError = statError != EISDIR || S_ISDIR(st.st_mode) ? strerror(statError)
                                                                : "not a regular file";
        // Only regular files have a size to read.
        Log_Debug(DEBUG_BirdFile, "BIRDFILE: Error (%d) getting bird file size from %s\n",
                  statError, name);
        ::close(fd);
        return false;
    }
    // Size cap checked before allocating, so a large file never causes a large allocation.
    if (st.st_size > off_t(kMaxFileSize)) {
        loadError = "larger than " + std::to_string(kMaxFileSize) + " bytes";
        Log_Debug(DEBUG_BirdFile, "BIRDFILE: Error - bird file %s is larger than %u bytes\n", name,
                  unsigned(kMaxFileSize));
        ::close(fd);
        return false;
    }
    size_t size = size_t(st.st_size);
    // Asks for one byte when the size is 0, so a null result always means no memory.
    uint8_t* buffer = static_cast<uint8_t*>(malloc(size ? size : 1));
    bool result = false;
    if (buffer == nullptr) {
        loadError = strerror(ENOMEM);
        Log_Debug(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", ENOMEM, name);
    } else {
        ssize_t n = readFully(fd, buffer, size);
        const int readError = errno;
        if (n < 0) {
            loadError = strerror(readError);
            Log_Debug(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", readError, name);
        } else if (size_t(n) < size) {
            loadError = "read " + std::to_string(n) + " of its " + std::to_string(size) + " bytes";
            Log_Debug(DEBUG_BirdFile, "BIRDFILE: Error reading %s read %zu bytes of %zu byte file\n",
                      name, size_t(n), size);
        } else {
            result = loadImage(buffer, size);
        }
    }
    // The raw bytes are freed in every case; only the inflated payload is kept.
    free(buffer);
    ::close(fd);
    return result;
}

bool BirdFile::loadBytes(const uint8_t* bytes, size_t size)
{
    if (filename.empty())
        filename = "<memory>";
    Log_Debug(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", filename.c_str());
    reset();
    loadError.clear();
    // A null pointer is accepted only with size 0, which loadImage then rejects as too short.
    if (bytes == nullptr && size != 0) {
        loadError = "no data";
        return false;
    }
    if (size > kMaxFileSize) {
        loadError = "larger than " + std::to_string(kMaxFileSize) + " bytes";
        Log_Debug(DEBUG_BirdFile, "BIRDFILE: Error - bird file %s is larger than %u bytes\n",
                  filename.c_str(), unsigned(kMaxFileSize));
        return false;
    }
    return loadImage(bytes, size);
}

/* The part of the load shared by files and memory: header fields, inflate,
 * walk, offsets.  A walk that does not match fails the load. */
bool BirdFile::loadImage(const uint8_t* bytes, size_t size)
{
    // The debug log says what exactly is wrong with the content.
    loadError = "not a valid bird file";
    if (size <= 6) {
        // Nothing to inflate.
        Log_Debug(DEBUG_BirdFile, "BIRDFILE: Error - %s holds no payload (%zu bytes)\n",
                  filename.c_str(), size);
        return false;
    }
    // Magic and format are stored as read, without checking; the header test is done by isBirdData
    // and checkBytes.
    magic = readBE32(bytes);
    format = (uint32_t(bytes[4]) << 8) | bytes[5];
    if (!decompress(bytes + 6, uint32_t(size - 6)))
        return false;
    bool walked = parseObjects(data, dataLength);
    // The offsets come from whatever objects the walk collected, so they are filled in even after
    // a failed walk.
    if (!getObjects(BIRD_OBJECT_OFFSETS).empty()) {
        hasOffsets = true;
        readOffsets();
    }
    if (walked)
        loadError.clear();
    return walked;
}

bool BirdFile::isBirdFile(const char* path)
{
    if (path == nullptr)
        return false;
    int fd = openRead(path);
    if (fd < 0) {
        Log_Debug(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", path);
        return false;
    }
    uint8_t header[6];
    ssize_t n = readFully(fd, header, sizeof header);
    ::close(fd);
    return n == ssize_t(sizeof header) && headerOk(header);
}

bool BirdFile::isBirdData(const uint8_t* bytes, size_t size)
{
    return bytes != nullptr && size >= 6 && headerOk(bytes);
}

bool BirdFile::checkBytes(const uint8_t* bytes, size_t size)
{
    if (!isBirdData(bytes, size))
        return false;
    // A temporary object: the payload is inflated and walked, then freed when the function
    // returns.
    BirdFile file;
    // Set before loadBytes so the log names the download and not "<memory>".
    file.filename = "<download>";
    return file.loadBytes(bytes, size);
}

bool BirdFile::decompress(const uint8_t* source, uint32_t length)
{
    free(data);
    data = nullptr;
    dataLength = 0;
    // The payload may be at most 8 times the stream, and never more than
    // kMaxPayloadSize; zlib reports a buffer error for anything longer.
    uint64_t capacity = uint64_t(length) * 8u;
    if (capacity > kMaxPayloadSize)
        capacity = kMaxPayloadSize;
    if (source == nullptr || capacity == 0) {
        Log_Debug(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", Z_DATA_ERROR);
        return false;
    }
    data = static_cast<uint8_t*>(malloc(size_t(capacity)));
    if (data == nullptr) {
        Log_Debug(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", Z_MEM_ERROR);
        return false;
    }
    uLongf outLength = uLongf(capacity);
    // data keeps its full capacity; dataLength records how many bytes were actually inflated.
    int rc = uncompress(data, &outLength, source, uLong(length));
    if (rc != Z_OK) {
        Log_Debug(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", rc);
        free(data);
        data = nullptr;
        dataLength = 0;
        return false;
    }
    dataLength = uint32_t(outLength);
    return true;
}

bool BirdFile::parseObjects(const uint8_t* payload, uint32_t length)
{
    objectCount = 0;
    objects.clear();
    if (payload == nullptr || length < 4) {
        Log_Debug(DEBUG_BirdFile,
                  "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
                  int(length) - 8);
        return false;
    }
    // The declared count is only compared with the walk at the end; it never decides how far to
    // read.
    uint32_t blocks = readBE32(payload);
    Log_Debug(DEBUG_BirdFile, "BIRDFILE:\t\t File reports %d blocks\n", int(blocks));
    Log_Debug(DEBUG_BirdFile, "BIRDFILE: Bird file objects:\n");
    Log_Debug(DEBUG_BirdFile, "BIRDFILE: \t\tType Flags Length\n");

    // The walk writes through `data` pointers, so it works on the payload
    // given but casts away const only for the stored records.
    uint8_t* position = const_cast<uint8_t*>(payload) + 4;
    uint32_t left = length - 4;
    bool overrun = false;
    bool shortObject = false;
    // Each object needs a five-byte header and the checksum needs four, so the loop needs at least
    // five bytes left. For example, length 23 with one 10-byte object: 19 left, 14 after the
    // header, 4 after the data, then the checksum is read.
    while (left > 4) {
        uint8_t typeFlags = position[0];
        uint32_t objectLength = readBE32(position + 1);
        position += 5;
        left -= 5;
        // Rejects a declared length that runs past the payload before any of its bytes are used.
        if (objectLength > left) {
            overrun = true;
            break;
        }
        BirdObject object;
        // For example, a type byte of 0x61 gives type 1 (image) with flags 3.
        object.type = typeFlags & 0x1F;
        object.flags = uint8_t(typeFlags >> 5);
        object.length = objectLength;
        object.data = position;
        if (object.type == BIRD_OBJECT_LOADER || object.type == BIRD_OBJECT_IMAGE) {
            if (objectLength < 4) {
                // No room for its load address.
                Log_Debug(DEBUG_BirdFile,
                          "BIRDFILE: Object %u of type %u is shorter than its load address (%u bytes)\n",
                          unsigned(objectCount), unsigned(object.type), unsigned(objectLength));
                shortObject = true;
                break;
            }
            // The first four data bytes of loader and image objects hold their load address; the
            // image bytes follow them.
            object.address = readBE32(position);
        }
        Log_Debug(DEBUG_BirdFile, "BIRDFILE:\t\t %02X   %02X   %d\n", object.type, object.flags,
                  int(objectLength));
        if (object.type == BIRD_OBJECT_DESCRIPTION) {
            uint8_t text[64];
            memset(text, 0, sizeof text);
            // Copies at most 64 bytes into a zeroed buffer so that every 16-byte field below can
            // be printed safely.
            memcpy(text, position, objectLength < 64 ? objectLength : 64);
            for (int field = 0; field < 4; ++field)
                Log_Debug(DEBUG_BirdFile, "BIRDFILE:\t\t \t[%16.16s]\n",
                          reinterpret_cast<const char*>(text + 16 * field));
        }
        position += objectLength;
        left -= objectLength;
        objectCount += 1;
        objects.push_back(object);
    }
    bool result = true;
    if (overrun || shortObject) {
        result = false;
        if (overrun)
            Log_Debug(DEBUG_BirdFile,
                      "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
                      int(int64_t(left) - 4));
    } else {
        // Exactly four bytes must be left for the checksum. The checksum is stored but never
        // checked.
        if (left == 4) {
            checksum = readBE32(position);
            Log_Debug(DEBUG_BirdFile, "BIRDFILE:\t\t File checksum %08X\n", checksum);
        } else {
            Log_Debug(DEBUG_BirdFile,
                      "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
                      int(int64_t(left) - 4));
            result = false;
        }
    }
    if (objectCount != blocks) {
        Log_Debug(DEBUG_BirdFile,
                  "BIRDFILE: Block parsing mismatch in number of blocks. (%d != %d)\n",
                  int(objectCount), int(blocks));
        result = false;
    }
    return result;
}

// The pointer is into objects and is valid only until the next reset or walk.
const BirdObject* BirdFile::firstObject(uint8_t type) const
{
    for (const BirdObject& object : objects)
        if (object.type == type)
            return &object;
    return nullptr;
}

std::vector<BirdObject> BirdFile::getObjects(uint8_t type) const
{
    std::vector<BirdObject> list;
    for (const BirdObject& object : objects)
        if (object.type == type)
            list.push_back(object);
    return list;
}

bool BirdFile::readOffsets()
{
    if (objectCount == 0)
        return false;
    const BirdObject* offsets = firstObject(BIRD_OBJECT_OFFSETS);
    // An offsets object too short for both numbers gives none.
    if (offsets == nullptr || offsets->data == nullptr || offsets->length < 8)
        return false;
    serialNumberOffset = readBE32(offsets->data);
    descriptorOffset = readBE32(offsets->data + 4);
    Log_Debug(DEBUG_BirdFile, "BIRDFILE: Offsets: Serial number: %d, Descriptor: %d\n",
              int(serialNumberOffset), int(descriptorOffset));
    return true;
}

bool BirdFile::description(uint8_t out[64]) const
{
    memset(out, 0, 64);
    const BirdObject* object = firstObject(BIRD_OBJECT_DESCRIPTION);
    if (object == nullptr || object->data == nullptr)
        return false;
    memcpy(out, object->data, object->length < 64 ? object->length : 64);
    return true;
}

std::string BirdFile::getVersion() const
{
    uint8_t field[64];
    // The version is description bytes 16..31; the first space ends it, so "1.2.3" padded with
    // spaces gives "1.2.3".
    if (!description(field))
        return std::string();
    char text[17];
    memcpy(text, field + 16, 16);
    text[16] = '\0';
    for (int i = 0; i < 16; ++i)
        if (text[i] == ' ')
            text[i] = '\0';
    return std::string(text);
}

uint32_t BirdFile::getModelNumber() const
{
    uint8_t field[64];
    if (!description(field))
        return 0;
    char text[9];
    memcpy(text, field + 32, 8);
    text[8] = '\0';
    // Description bytes 32..39 are read as hex; strtoul stops at the first non-hex character, and
    // gives 0 when there are none.
    return uint32_t(strtoul(text, nullptr, 16));
}

bool BirdFile::isModelNumber(uint32_t model) const
{
    return getModelNumber() == model;
}

bool BirdFile::matchesModel(const char* model) const
{
    uint8_t field[64];
    if (model == nullptr || !description(field))
        return false;
    char text[17];
    // The model name is description bytes 48..63, with trailing blanks and NULs removed before the
    // comparison.
    memcpy(text, field + 48, 16);
    text[16] = '\0';
    for (int i = 16; i >= 0 && (text[i] == ' ' || text[i] == '\0'); --i)
        text[i] = '\0';
    size_t n = strlen(model);
    // The name field holds at most 16 characters; a longer model cannot match.
    if (n > 16 || strncmp(text, model, n) != 0)
        return false;
    Log_Debug(DEBUG_BirdFile, "Model matches model number ([%s] == [%s])\n", text, model);
    return true;
}

bool BirdFile::setSerialNumber(uint32_t serial)
{
    char text[9];
    // Eight uppercase hex digits, e.g. 0x1A2B gives "00001A2B".
    snprintf(text, sizeof text, "%08X", serial);
    bool serialWritten = false;
    bool descriptorWritten = false;
    for (const BirdObject& object : objects) {
        if (object.type != BIRD_OBJECT_IMAGE || object.data == nullptr || object.length < 4)
            continue;
        // The image covers device addresses [address, address + length - 4).
        const uint64_t start = object.address;
        // For example, an image at address 0x1000 with length 0x104 covers [0x1000, 0x1100); an
        // offset of 0x1010 writes at data + 4 + 0x10.
        const uint64_t end = start + (uint64_t(object.length) - 4);
        if (serialNumberOffset != 0) {
            const uint64_t off = serialNumberOffset;
            if (off >= start && off + 4 <= end) {
                uint8_t* p = object.data + 4 + (off - start);
                Log_Debug(DEBUG_BirdFile, "BIRDFILE: updating serial number from %08X ==> %08X\n",
                          readLE32(p), serial);
                // The serial number is stored little-endian, unlike the big-endian file fields.
                p[0] = uint8_t(serial);
                p[1] = uint8_t(serial >> 8);
                p[2] = uint8_t(serial >> 16);
                p[3] = uint8_t(serial >> 24);
                serialWritten = true;
            }
        }
        if (descriptorOffset != 0) {
            const uint64_t off = descriptorOffset;
            // The eight digits go into every other byte, leaving the bytes between them unchanged;
            // that spans 15 bytes, and 16 are required to lie inside the image.
            if (off >= start && off + 16 <= end) {
                uint8_t* p = object.data + 4 + (off - start);
                for (int i = 0; i < 8; ++i)
                    p[2 * i] = uint8_t(text[i]);
                descriptorWritten = true;
            }
        }
    }
    // With no offsets object, or with both offsets zero, nothing is written and the result is
    // false.
    if (serialNumberOffset == 0 && descriptorOffset == 0)
        return false;
    if (serialNumberOffset != 0 && !serialWritten) {
        Log_Debug(DEBUG_BirdFile, "BIRDFILE: serial number offset %08X lies in no image\n",
                  serialNumberOffset);
        return false;
    }
    if (descriptorOffset != 0 && !descriptorWritten) {
        Log_Debug(DEBUG_BirdFile, "BIRDFILE: descriptor offset %08X lies in no image\n",
                  descriptorOffset);
        return false;
    }
    return true;
}

bool BirdFile::transformImage(const uint32_t fingerprint[4])
{
    if (fingerprint == nullptr)
        return false;
    uint8_t key[16];
    // The key bytes are the four words taken most significant byte first.
    for (int w = 0; w < 4; ++w) {
        key[4 * w + 0] = uint8_t(fingerprint[w] >> 24);
        key[4 * w + 1] = uint8_t(fingerprint[w] >> 16);
        key[4 * w + 2] = uint8_t(fingerprint[w] >> 8);
        key[4 * w + 3] = uint8_t(fingerprint[w]);
    }
    for (const BirdObject& object : objects) {
        if (object.type != BIRD_OBJECT_IMAGE || object.data == nullptr || object.length < 4)
            continue;
        // The key index and chain restart at zero for each image object; the four-byte address
        // word is left unchanged.
        uint8_t chain = 0;
        unsigned k = 0;
        uint8_t* image = object.data + 4;
        for (uint32_t i = 0; i < object.length - 4; ++i) {
            // Each output byte also depends on the previous output byte. For example, bytes 0x10
            // 0x20 with key bytes 0x01 0x02 become 0x11, then 0x20^0x02^0x11 = 0x33.
            uint8_t b = uint8_t(image[i] ^ key[k] ^ chain);
            image[i] = b;
            chain = b;
            k = (k + 1) & 15;
        }
    }
    // The key copy on the stack is cleared before the function returns.
    memset(key, 0, sizeof key);
    return true;
}
