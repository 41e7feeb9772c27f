/*
 * Exercises StoppableReader on a FIFO, a regular file, a missing path and a directory. Each read
 * goes through a fresh reader with a stop callback that either always or never asks to stop. The
 * results show when a read reports data, end of input, a stop or a failure.
 */
#include "StoppableReader.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace Kwimbly;
using KwimblyTest::TemporaryDirectory;

namespace {

struct Outcome {
	StoppableReadResult result;
	std::string data;
};

// Builds a new reader per call and turns only the filled part of the 64-byte buffer into a string,
// so the outcome carries both the result and exactly what was read.
Outcome readOnce(int fileDescriptor, std::function<bool()> stopRequested) {
	char buffer[64];
	size_t count = 0;
	StoppableReadResult result = StoppableReader(fileDescriptor, stopRequested).read(buffer, sizeof(buffer), &count);
	return Outcome{result, std::string(buffer, count)};
}

} // namespace

// A FIFO opens at once without a writer; the read waits for the writer and
// gives way to a stop, but what is ready is read first, stop or not.
TEST(StoppableReader, FifoWaitsForItsWriterAndGivesWayToAStop) {
	TemporaryDirectory directory;
	std::string path = directory.file("input.fifo");
	ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
	int reader = StoppableReader::openWithoutWaiting(path);
	ASSERT_GE(reader, 0);

	EXPECT_EQ(readOnce(reader, []() { return true; }).result, STOPPABLE_READ_STOPPED) << "no writer came yet: not the end of the input";

	// Opening the write end without blocking succeeds only because the read end is already open.
	int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK);
	ASSERT_GE(writer, 0);
	EXPECT_EQ(readOnce(reader, []() { return true; }).result, STOPPABLE_READ_STOPPED) << "an idle writer";
	ASSERT_EQ(write(writer, "line\n", 5), 5);
	Outcome ready = readOnce(reader, []() { return true; });
	EXPECT_EQ(ready.result, STOPPABLE_READ_DATA);
	EXPECT_EQ(ready.data, "line\n");
	close(writer);
	EXPECT_EQ(readOnce(reader, []() { return false; }).result, STOPPABLE_READ_END) << "the writer has gone";
	close(reader);
}

TEST(StoppableReader, RegularFileIsReadToItsEndAndAMissingOneRefused) {
	TemporaryDirectory directory;
	std::string path = directory.file("input.txt");
	KwimblyTest::writeFile(path, "abc");
	int reader = StoppableReader::openWithoutWaiting(path);
	ASSERT_GE(reader, 0);
	Outcome first = readOnce(reader, []() { return true; });
	EXPECT_EQ(first.result, STOPPABLE_READ_DATA);
	EXPECT_EQ(first.data, "abc");
	EXPECT_EQ(readOnce(reader, []() { return false; }).result, STOPPABLE_READ_END);
	close(reader);

	EXPECT_LT(StoppableReader::openWithoutWaiting(directory.file("missing.txt")), 0);
	// A directory opens like any path; only the read on it fails.
	int directoryDescriptor = StoppableReader::openWithoutWaiting(directory.path());
	ASSERT_GE(directoryDescriptor, 0);
	EXPECT_EQ(readOnce(directoryDescriptor, []() { return false; }).result, STOPPABLE_READ_FAILED);
	close(directoryDescriptor);
}
