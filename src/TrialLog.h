#pragma once

#include <string>

namespace Kwimbly {

// What the media library says about a container tried at start-up is no
// error of the run: its log bridge lowers it to DEBUG1, and the trial keeps
// the errors it says as its reason. Trials run one at a time, on the main
// thread, before any other thread uses the library.
class TrialLog {
public:
	// While it lives, the library's lines about the object are the trial's.
	explicit TrialLog(const void *object);
	~TrialLog();
	TrialLog(const TrialLog &) = delete;
	TrialLog &operator=(const TrialLog &) = delete;

	// The errors said about the object since, on one line.
	std::string getErrors() const;

	static bool getIsTrialLogObject(const void *object);
	static void noteTrialLog(int level, const std::string &text);
};

} // namespace Kwimbly
