/*
 * Collects the media library's error lines about one marked object: the constructor clears the
 * text and marks the object, getIsTrialLogObject matches it, noteTrialLog appends and getErrors
 * trims.
 */
#include "TrialLog.h"

#include "Utilities.h"

extern "C" {
#include <libavutil/log.h>
}

#include <atomic>

namespace Kwimbly {

namespace {

std::atomic<const void *> trialObject{NULL};
std::string trialErrors;

} // namespace

TrialLog::TrialLog(const void *object) {
	trialErrors.clear();
	trialObject = object;
}

TrialLog::~TrialLog() {
	trialObject = NULL;
}

std::string TrialLog::getErrors() const {
	return Utilities::stringTrim(trialErrors);
}

bool TrialLog::getIsTrialLogObject(const void *object) {
	return object != NULL && object == trialObject.load();
}

void TrialLog::noteTrialLog(int level, const std::string &text) {
	if(level > AV_LOG_ERROR) {
		return;
	}
	// Newlines become spaces, joining lines into one.
	for(char character : text) {
		trialErrors += character == '\n' ? ' ' : character;
	}
}

} // namespace Kwimbly
