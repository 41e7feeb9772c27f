/*
 * Sets the QuickTime-family writer's movie time scale to the least common multiple of every
 * stream's time-base denominator. If that multiple would pass INT_MAX, the writer's default is
 * left in place.
 */
#include "MovieTimescale.h"

extern "C" {
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
}

#include <climits>
#include <cstdint>
#include <stdexcept>

namespace Kwimbly {

void MovieTimescale::countEveryTrackExactly(AVFormatContext *context) {
	int64_t common = 1;
	for(unsigned int i = 0; i < context->nb_streams; i++) {
		AVRational unit = context->streams[i]->time_base;
		// Reduced first, so a 2/90000 unit counts as 1/45000 s. Example: 1/90000 and 1/48000 give
		// a multiple of 720000.
		int64_t denominator = unit.den / av_gcd(unit.num, unit.den);
		common = common / av_gcd(common, denominator) * denominator;
		// Returns without setting anything, keeping the writer's own scale.
		if(common > INT_MAX) {
			return;
		}
	}
	if(av_opt_set_int(context->priv_data, "movie_timescale", common, 0) < 0) {
		throw std::runtime_error("failed setting the output's movie time scale!");
	}
}

} // namespace Kwimbly
