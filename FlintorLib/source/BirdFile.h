/*
 * Reader for BIRD firmware files.
 *
 * File layout (numbers big-endian):
 *   0   4  magic "bird"
 *   4   2  format word, both bytes non-zero
 *   6   .. one zlib stream holding the payload (at most 8 times its size)
 * Payload:
 *   0   4  block count
 *   4   .. objects back to back: [type|flags<<5][u32 length][data]
 *   end 4  checksum (carried, never verified)
 *
 * Everything read from a file is untrusted: the reader never reads outside
 * the payload, and the file and payload sizes are capped (kMaxFileSize,
 * kMaxPayloadSize) so that no declared size makes it allocate more.
 */
#ifndef FLINTOR_BIRDFILE_H
#define FLINTOR_BIRDFILE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/* Object types. */
#define BIRD_OBJECT_LOADER       0
#define BIRD_OBJECT_IMAGE        1
#define BIRD_OBJECT_OFFSETS      2
#define BIRD_OBJECT_DESCRIPTION  4
#define BIRD_OBJECT_JUMP_ADDRESS 5

/* One parsed object; `data` points into the owning BirdFile's payload. */
struct BirdObject {
    uint8_t type = 0;      /* low 5 bits of the object's first byte */
    uint8_t flags = 0;     /* high 3 bits of that byte (0..7) */
    uint32_t length = 0;   /* number of data bytes */
    uint32_t address = 0;  /* load address for loader and image objects, else 0 */
    uint8_t* data = nullptr; /* first data byte (for loader/image: the address word) */
};

class BirdFile {
public:
    /* Largest file the reader accepts, and largest payload it inflates. */
    static constexpr uint32_t kMaxFileSize = 32u * 1024u * 1024u;
    static constexpr uint32_t kMaxPayloadSize = 64u * 1024u * 1024u;

    /* An empty object: the target of a later move. */
    BirdFile();
    /* Loads the named file; throws std::runtime_error("Failed to load bird
     * data") when it cannot be read, inflated or walked. */
    explicit BirdFile(const char* fileName);
    /* Loads a file image held in memory (`name` is only used in debug lines);
     * throws like the file constructor. */
    BirdFile(const uint8_t* bytes, size_t size, const char* name);

    BirdFile(BirdFile&& other) noexcept;
    BirdFile& operator=(BirdFile&& other) noexcept;
    BirdFile(const BirdFile&) = delete;
    BirdFile& operator=(const BirdFile&) = delete;
    ~BirdFile();

    /* Reads, inflates and walks the file named by `filename`. */
    bool load();
    /* The same for a file image in memory (the bytes are not kept). */
    bool loadBytes(const uint8_t* bytes, size_t size);

    /* Cheap header test: "bird" and a format word with two non-zero bytes. */
    static bool isBirdFile(const char* path);
    /* The same test on bytes in memory. */
    static bool isBirdData(const uint8_t* bytes, size_t size);
    /* Full check of downloaded bytes before they are stored: the header test
     * and a complete load (inflate and walk). */
    static bool checkBytes(const uint8_t* bytes, size_t size);

    /* Inflates `length` compressed bytes into a new payload. */
    bool decompress(const uint8_t* source, uint32_t length);
    /* Walks a payload; false when the walk does not match. */
    bool parseObjects(const uint8_t* payload, uint32_t length);
    /* Copies of all objects of one type, in file order. */
    std::vector<BirdObject> getObjects(uint8_t type) const;
    /* Fills the two offsets from the first offsets object. */
    bool readOffsets();

    /* Description accessors (first description object; 0, "" or false without one). */
    uint32_t getModelNumber() const;
    std::string getVersion() const;
    bool matchesModel(const char* model) const;
    bool isModelNumber(uint32_t model) const;

    /* Writes the serial number (and its text at the descriptor offset) into
     * the image objects; true only when every non-zero offset was written
     * inside an image. */
    bool setSerialNumber(uint32_t serial);
    /* Keyed transform of the image bytes with the four fingerprint words. */
    bool transformImage(const uint32_t fingerprint[4]);

    std::string filename;
    uint32_t magic = 0;
    uint32_t format = 0;
    uint32_t checksum = 0;
    uint32_t objectCount = 0;
    std::vector<BirdObject> objects;
    bool hasOffsets = false;
    uint32_t serialNumberOffset = 0;
    uint32_t descriptorOffset = 0;
    uint8_t* data = nullptr;     /* the payload, released with free */
    uint32_t dataLength = 0;
    /* Why the last load failed, in words for the user (the system's reason,
     * or that the file is no valid bird file); empty after a load that
     * succeeded. */
    std::string loadError;

private:
    bool loadImage(const uint8_t* bytes, size_t size);
    void reset();
    const BirdObject* firstObject(uint8_t type) const;
    /* The first description object's 64 bytes (missing bytes read as 0). */
    bool description(uint8_t out[64]) const;
};

#endif
