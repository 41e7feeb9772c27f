// Measures speech recognition alone: the recogniser with the options and the
// utterance restarts of SphinxDriver, fed a raw recording (signed 16-bit,
// mono, 16000 Hz) in pieces of 160 samples (10 ms) as SphinxDriver cuts it,
// as fast as it takes them.
// Prints the audio's duration, the time taken and their ratio.
#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char *argv[]) {
	if(argc != 4) {
		fprintf(stderr, "usage: %s RAW_AUDIO HIDDEN_MARKOV_MODEL ALL_PHONE_LM\n", argv[0]);
		return 1;
	}
	std::ifstream input(argv[1], std::ios::binary);
	std::vector<char> bytes((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
	if(!input.good() && !input.eof()) {
		fprintf(stderr, "cannot read %s\n", argv[1]);
		return 1;
	}
	std::vector<int16> samples(bytes.size() / sizeof(int16));
	std::copy(bytes.begin(), bytes.begin() + samples.size() * sizeof(int16), (char *)samples.data());

	err_set_logfp(NULL);
	cmd_ln_t *config = cmd_ln_init(NULL, ps_args(), TRUE, "-hmm", argv[2], "-allphone", argv[3], "-beam", "1e-20", "-pbeam", "1e-20", "-lw", "2.0", NULL);
	ps_decoder_t *decoder = config == NULL ? NULL : ps_init(config);
	if(decoder == NULL) {
		fprintf(stderr, "cannot create the recogniser\n");
		return 1;
	}

	const size_t pieceSamples = 160;
	int phones = 0;
	auto countPhones = [&]() {
		for(ps_seg_t *segment = ps_seg_iter(decoder); segment != NULL; segment = ps_seg_next(segment)) {
			phones++;
		}
	};
	auto start = std::chrono::steady_clock::now();
	ps_start_utt(decoder);
	bool restarted = false;
	for(size_t at = 0; at < samples.size(); at += pieceSamples) {
		size_t count = std::min(pieceSamples, samples.size() - at);
		if(ps_process_raw(decoder, samples.data() + at, count, FALSE, FALSE) < 0) {
			fprintf(stderr, "recognition failed\n");
			return 1;
		}
		if(ps_get_in_speech(decoder)) {
			restarted = false;
		} else if(!restarted) {
			ps_end_utt(decoder);
			countPhones();
			ps_start_utt(decoder);
			restarted = true;
		}
	}
	ps_end_utt(decoder);
	countPhones();
	double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	double audioSeconds = samples.size() / 16000.0;

	printf("audio %.2f s, recognition %.2f s, real-time factor %.2f, %d phones\n", audioSeconds, seconds, seconds / audioSeconds, phones);
	ps_free(decoder);
	cmd_ln_free_r(config);
	return 0;
}
