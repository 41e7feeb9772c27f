#include "MarkerType.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <string>

using namespace KwimblyTest;

namespace {

const int CLIP_FRAMES = 90;

// The first three seconds of the talking face, run headless through the
// binary from the source tree (where the shipped configuration is found).
TEST(FaceMappingE2E, EveryMarkerIsPlacedOnEveryFrameOfARealFace) {
	TemporaryDirectory directory;
	std::string clip = directory.file("talking_face_3s.mp4"), logFile = directory.file("run.log");
	CommandResult cut = runCommand("ffmpeg -hide_banner -loglevel error -i '" + sharedMediaDir() + "/talking_face.mp4' -frames:v " + std::to_string(CLIP_FRAMES) + " -t 3 -c:v libx264 -pix_fmt yuv420p -c:a aac '" + clip + "'");
	ASSERT_EQ(cut.exitCode, 0) << cut.err;

	CommandResult run = runCommand("cd '" + sourceDir() + "' && SDL_AUDIODRIVER=dummy timeout 900 '" + kwimblyBinary() + "' -headless -outLogColors=false -v=4 -outLogFile='" + logFile + "' -inVideo='" + clip + "'");
	std::string log = readFile(logFile);
	ASSERT_EQ(run.exitCode, 0) << run.err;
	EXPECT_NE(log.find("NOTICE: Kwimbly: Goodbye!"), std::string::npos);
	EXPECT_EQ(log.find("EMERGENCY"), std::string::npos);
	EXPECT_EQ(log.find("CRITICAL"), std::string::npos);

	// The mapper took every frame, once and in order.
	std::regex handled(R"(FaceMapper: Thread #1 handling frame #(\d+))");
	long expected = 1;
	for(auto match = std::sregex_iterator(log.begin(), log.end(), handled); match != std::sregex_iterator(); ++match) {
		EXPECT_EQ(std::stol((*match)[1]), expected);
		expected++;
	}
	EXPECT_EQ(expected - 1, CLIP_FRAMES);

	// Each tracker lifted its point into 3D on every frame once the face was found.
	for(int value = 0; value < 17; value++) {
		std::string name = Kwimbly::MarkerType((Kwimbly::MarkerTypeEnum)value).toString();
		SCOPED_TRACE(name);
		std::string module = "MarkerTracker<" + name + ">: ";
		EXPECT_EQ(countOf(log, module + "MarkerTracker object constructed and ready to go!"), 1u);
		EXPECT_GE(countOf(log, module + "Recovered approximate 3D position"), (size_t)CLIP_FRAMES - 5);
		EXPECT_EQ(countOf(log, module + "MarkerTracker object destructing..."), 1u);
	}
	EXPECT_NE(log.find("DEBUG1: FaceMapper: FaceMapper object constructed and ready to go!"), std::string::npos);
	EXPECT_NE(log.find("DEBUG1: FaceMapper: FaceMapper object destructing..."), std::string::npos);
	EXPECT_EQ(log.find("Frames are still pending!"), std::string::npos);
}

} // namespace
