/*
 * Simulates a router's I2C command. The constructor registers handle() for command 8 on the
 * device, and the destructor removes it. handle() parses each request into an I2CRequest and logs
 * it. Unless a silence setting applies, it then sends one reply chosen from the present addresses,
 * the read data and the fault settings. Every setter and query takes lock_, as does handle(), so
 * tests can change settings while the simulator thread is answering.
 */
#include "RouterI2C.h"

#include <algorithm>

namespace devsim {

namespace {
constexpr uint8_t kIndexRangeStatus = 0x80 | 26; /* aErrIndexRange */
constexpr size_t kMaxTransfer = 23;
}  // namespace

RouterI2C::RouterI2C(Device& device, uint8_t entityCount) : device_(device), entityCount_(entityCount)
{
    device_.setHandler(kI2CCommand, [this](const Packet& request, Replier& reply) {
        handle(request, reply);
    });
}

RouterI2C::~RouterI2C()
{
    device_.removeHandler(kI2CCommand);
}

void RouterI2C::addPresent(uint8_t busAddress)
{
    std::lock_guard<std::mutex> g(lock_);
    // Bit 0 is the read flag, so 0x51 and 0x50 both mark bus address 0x50 present. The other sets
    // and maps use the same masking.
    present_.insert((uint8_t)(busAddress & 0xFE));
}

void RouterI2C::removePresent(uint8_t busAddress)
{
    std::lock_guard<std::mutex> g(lock_);
    present_.erase((uint8_t)(busAddress & 0xFE));
}

void RouterI2C::setReadData(uint8_t busAddress, const std::vector<uint8_t>& data)
{
    std::lock_guard<std::mutex> g(lock_);
    readData_[(uint8_t)(busAddress & 0xFE)] = data;
}

void RouterI2C::setAbsentStatus(uint8_t status)
{
    std::lock_guard<std::mutex> g(lock_);
    absentStatus_ = status;
}

void RouterI2C::setSilent(uint8_t busAddress, bool silent)
{
    std::lock_guard<std::mutex> g(lock_);
    if (silent)
        silent_.insert((uint8_t)(busAddress & 0xFE));
    else
        silent_.erase((uint8_t)(busAddress & 0xFE));
}

void RouterI2C::setSilentAll(bool silent)
{
    std::lock_guard<std::mutex> g(lock_);
    silentAll_ = silent;
}

void RouterI2C::setWriteReplyCount(int count)
{
    std::lock_guard<std::mutex> g(lock_);
    writeCount_ = count;
}

void RouterI2C::setReplyFrom(uint8_t moduleAddress)
{
    std::lock_guard<std::mutex> g(lock_);
    replyFrom_ = moduleAddress;
}

std::vector<I2CRequest> RouterI2C::requests() const
{
    std::lock_guard<std::mutex> g(lock_);
    return requests_;
}

std::vector<uint8_t> RouterI2C::probes() const
{
    std::lock_guard<std::mutex> g(lock_);
    std::vector<uint8_t> out;
    for (const auto& r : requests_)
        if (r.kind == I2CRequest::Write && r.length == 2)
            out.push_back(r.address);
    return out;
}

void RouterI2C::clear()
{
    std::lock_guard<std::mutex> g(lock_);
    requests_.clear();
}

int RouterI2C::pullup() const
{
    std::lock_guard<std::mutex> g(lock_);
    return pullup_;
}

void RouterI2C::handle(const Packet& request, Replier& reply)
{
    std::lock_guard<std::mutex> g(lock_);
    const std::vector<uint8_t>& d = request.data;
    I2CRequest r;
    r.module = request.address;
    if (d.size() >= 2)
        r.index = d[1];
    if (d.size() >= 3)
        r.address = d[2];
    // A 4-byte request with 0x01 in the address byte is a pull-up. A read needs exactly 5 bytes
    // with bit 0 set. A write needs bit 0 clear and exactly length data bytes after the 5-byte
    // header: {8,0,0x50,2,0,a,b} is a 2-byte write, while a missing or extra byte leaves the
    // request Malformed.
    if (d.size() == 4 && d[2] == 0x01) {
        r.kind = I2CRequest::Pullup;
        r.pullup = d[3];
    } else if (d.size() == 5 && (d[2] & 1) != 0) {
        r.kind = I2CRequest::Read;
        r.length = d[3];
        r.speed = d[4];
    } else if (d.size() >= 5 && (d[2] & 1) == 0 && d.size() == (size_t)d[3] + 5) {
        r.kind = I2CRequest::Write;
        r.length = d[3];
        r.speed = d[4];
        r.data.assign(d.begin() + 5, d.end());
    }
    // Malformed and silenced requests are still logged, because logging happens before the early
    // returns.
    requests_.push_back(r);
    if (r.kind == I2CRequest::Malformed || silentAll_)
        return;
    const uint8_t bus = (uint8_t)(r.address & 0xFE);
    // Pull-ups ignore per-address silence, since 0x01 masks to bus 0x00; only silentAll_
    // suppresses them.
    if (r.kind != I2CRequest::Pullup && silent_.count(bus) != 0)
        return;

    const uint8_t from = replyFrom_ != 0 ? replyFrom_ : request.address;
    std::vector<uint8_t> out = {kI2CCommand, r.index, r.address, 0, 0};
    // An out-of-range index wins over every other case, so a pull-up to index 1 with entityCount 1
    // is refused and pullup_ stays unchanged.
    if (r.index >= entityCount_) {
        out[4] = kIndexRangeStatus;
    } else if (r.kind == I2CRequest::Pullup) {
        pullup_ = r.pullup;
    } else if (present_.count(bus) == 0 || r.length > kMaxTransfer) {
        out[4] = absentStatus_;
    } else if (r.kind == I2CRequest::Read) {
        std::vector<uint8_t> bytes(r.length, 0);
        auto it = readData_.find(bus);
        if (it != readData_.end())
            bytes.assign(it->second.begin(),
                         it->second.begin() + std::min(it->second.size(), (size_t)r.length));
        out[3] = (uint8_t)bytes.size();
        out.insert(out.end(), bytes.begin(), bytes.end());
    } else if (writeCount_ >= 0) {
        out[3] = (uint8_t)writeCount_;
    }
    reply.send(Packet(from, out));
}

}  // namespace devsim
