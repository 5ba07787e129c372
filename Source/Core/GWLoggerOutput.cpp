// The logger's outputs: the descriptors lines go to, the writer that one
// caller at a time runs for everybody's lines, and the system log.

#include "GWLogger.h"
#include "GWLoggerState.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <syslog.h>
#include <thread>

#include "GWDescriptorIO.h"
#include "GWStrings.h"

using namespace gw_logger_state;

void GWSyslogText(std::string_view text)
{
    if (!GWIsValidUTF8(text)) {
        return;
    }
    std::string copy(text);
    syslog(LOG_NOTICE, "%s", copy.c_str());
}

void GWLogger::addOutputFileDescriptor(int fd)
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    if (std::find(_fileDescriptors.begin(), _fileDescriptors.end(), fd) == _fileDescriptors.end()) {
        _fileDescriptors.push_back(fd);
    }
    _refreshFileDescriptors();
}

void GWLogger::removeOutputFileDescriptor(int fd)
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    _fileDescriptors.erase(std::remove(_fileDescriptors.begin(), _fileDescriptors.end(), fd), _fileDescriptors.end());
    _refreshFileDescriptors();
}

void GWLogger::_refreshFileDescriptors()
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    if (_fileDescriptors.size() > 2) {
        std::fprintf(stderr, "Assertion failed: (at most two output descriptors), Source/Core/GWLogger\n");
        std::abort();
    }
    // Waiting for the writer means that once this returns no line is still
    // being written to a descriptor that left the list, so its owner may
    // close it.
    GWLoggerWriterHold hold(*this);
    outputSlot1.store(0);
    outputSlot2.store(0);
    if (!_fileDescriptors.empty()) {
        outputSlot1.store(_fileDescriptors[0]);
    }
    if (_fileDescriptors.size() > 1) {
        outputSlot2.store(_fileDescriptors[1]);
    }
}

void GWLogger::_holdWriter()
{
    const std::thread::id me = std::this_thread::get_id();
    if (_queue.holder.load() == me) {
        ++_queue.holdDepth;
        return;
    }
    _queue.writing.lock();
    _queue.holder.store(me);
    _queue.holdDepth = 1;
}

void GWLogger::_releaseWriter()
{
    if (--_queue.holdDepth > 0) {
        return;
    }
    _queue.holder.store(std::thread::id());
    _queue.writing.unlock();
}

// Lines only: the banner goes first when one is due, and the lines count
// toward the size limit.
void GWLogger::_writeCounted(std::string_view lines)
{
    if (bannerPending.exchange(false)) {
        _writeBytes(_bannerText());
    }
    uint32_t total = bytesWritten.load(std::memory_order_relaxed);
    total = lines.size() >= UINT32_MAX - total ? UINT32_MAX : total + static_cast<uint32_t>(lines.size());
    bytesWritten.store(total, std::memory_order_relaxed);
    if (total >= kGWLogFileSizeLimit) {
        sizeLimitReached.store(true);
    }
    _writeBytes(lines);
}

void GWLogger::_writeRecord(std::string_view line)
{
    if (!queuedWriter) {
        std::lock_guard<std::recursive_mutex> guard(_lock);
        GWLoggerWriterHold hold(*this);
        _writeCounted(line);
        return;
    }
    if (_queue.holder.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
        // A line logged while this thread holds the outputs (from inside the
        // header, say) cannot wait for itself.
        _writeCounted(line);
        return;
    }
    uint64_t ticket;
    if (_queue.writing.try_lock()) {
        bool direct = false;
        {
            std::lock_guard<std::mutex> gather(_queue.gathering);
            ticket = ++_queue.enqueued;
            if (_queue.batch.empty()) {
                direct = true;
            } else {
                _queue.batch.append(line);
            }
        }
        if (direct) {
            // Nothing gathered: the line goes out straight from the caller's buffer.
            _writeCounted(line);
            _queue.written.store(ticket, std::memory_order_release);
            _queue.writing.unlock();
            return;
        }
    } else {
        {
            std::lock_guard<std::mutex> gather(_queue.gathering);
            _queue.batch.append(line);
            ticket = ++_queue.enqueued;
        }
        _queue.writing.lock();
    }
    if (_queue.written.load(std::memory_order_acquire) < ticket) {
        std::string lines;
        uint64_t upTo;
        {
            std::lock_guard<std::mutex> gather(_queue.gathering);
            lines.swap(_queue.batch);
            _queue.batch.swap(_queue.spare);  // the other buffer keeps its capacity in use
            upTo = _queue.enqueued;
        }
        _writeCounted(lines);
        _queue.written.store(upTo, std::memory_order_release);
        lines.clear();
        if (lines.capacity() <= 1048576) {
            std::lock_guard<std::mutex> gather(_queue.gathering);
            _queue.spare.swap(lines);
        }
    }
    _queue.writing.unlock();
}

void GWLogger::_writeBytes(std::string_view bytes)
{
    int slot1 = outputSlot1.load(std::memory_order_relaxed);
    int slot2 = outputSlot2.load(std::memory_order_relaxed);
    if (slot1 != 0) {
        GWWriteAll(slot1, bytes.data(), bytes.size());
    }
    if (slot2 != 0) {
        GWWriteAll(slot2, bytes.data(), bytes.size());
    }
}
