// Analyses a raw recording of the tone sweep and prints one key=value per line.
//
//   analyse_recording FILE.raw --rate 48000 --channels 2 --first-hz F --tones N [--tone-ms 20]
//
// FILE.raw holds signed 16-bit little-endian interleaved PCM; channel 0 is analysed.
// Exit status 0 after printing the report, 2 (with one line on stderr) for bad usage
// or an unreadable file.

#include "SweepAnalysis.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <ios>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Holds no line break, as main appends it to the error text to keep the message on one line.
constexpr const char* kUsage =
    "usage: analyse_recording FILE.raw --rate HZ --channels N --first-hz F --tones N [--tone-ms MS]";

struct Options {
    std::string file;
    int rate = 0;
    int channels = 0;
    sweep_analysis::SweepPlan plan;
};

// A type of its own lets main turn bad arguments into exit status 2 without catching other runtime
// errors.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Accepts the text only if from_chars consumes all of it: "48k" stops at the k, an empty text or a
// leading "+" does not parse, and a number too large for int sets the error. "-5" does parse and
// is turned away by the last condition. AnalyseSweep throws on values that are not positive and
// ReadFirstChannel divides by the channel count, so both rely on this.
int PositiveInteger(std::string_view option, std::string_view text)
{
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value <= 0)
        throw UsageError(std::string(option) + " needs a positive integer, got '" + std::string(text) + "'");
    return value;
}

Options ParseArguments(int argc, char** argv)
{
    // An empty optional marks an option that must be given; --tone-ms starts at 20 and so may be
    // left out.
    std::map<std::string_view, std::optional<int>> values{
        {"--rate", {}}, {"--channels", {}}, {"--first-hz", {}}, {"--tones", {}}, {"--tone-ms", 20}};
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (const auto option = values.find(argument); option != values.end()) {
            // Without this check argv[++i] would be the null pointer that ends argv.
            if (i + 1 == argc)
                throw UsageError(std::string(argument) + " needs a value");
            // Taking the value here keeps "-5" from being read as an unknown option. An option
            // given twice keeps its last value.
            option->second = PositiveInteger(argument, argv[++i]);
        } else if (argument.starts_with("-") || !options.file.empty()) {
            throw UsageError("unexpected argument '" + std::string(argument) + "'");
        } else {
            options.file = argument;
        }
    }
    if (options.file.empty())
        throw UsageError("no recording file given");
    // The map is sorted by name, so with several options missing, --channels is reported before
    // --rate.
    for (const auto& [name, value] : values)
        if (!value)
            throw UsageError(std::string(name) + " is required");
    options.rate = *values["--rate"];
    options.channels = *values["--channels"];
    options.plan = {*values["--first-hz"], *values["--tones"], *values["--tone-ms"]};
    return options;
}

// Channel 0 of the interleaved s16le frames, scaled to [-1, 1); a trailing partial frame is ignored.
std::optional<std::vector<float>> ReadFirstChannel(const std::string& path, int channels)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    // Unsigned, so that a low byte of 0x80 or more is not sign-extended into the high byte when
    // the two are combined.
    std::vector<unsigned char> bytes;
    try { // reading a directory, for one, throws from the stream buffer
        bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        return std::nullopt;
    }
    // Widened before multiplying, so a huge channel count cannot overflow int. With two channels a
    // frame has 4 bytes, so a 10-byte file gives 2 frames; an empty file gives an empty vector,
    // not nullopt.
    const std::size_t frameBytes = 2 * static_cast<std::size_t>(channels);
    std::vector<float> samples(bytes.size() / frameBytes);
    for (std::size_t frame = 0; frame < samples.size(); ++frame) {
        const unsigned char* sample = &bytes[frame * frameBytes];
        // Takes the low byte first whatever the host's byte order. Bytes 0x00 0x80 make 32768,
        // which the cast wraps to -32768 and the division turns into -1.
        const auto value = static_cast<std::int16_t>(sample[0] | (sample[1] << 8));
        samples[frame] = static_cast<float>(value) / 32768.0f;
    }
    return samples;
}

void PrintNumber(const char* key, double value) { std::printf("%s=%.6f\n", key, value); }
void PrintInteger(const char* key, long long value) { std::printf("%s=%lld\n", key, value); }
void PrintOptional(const char* key, const std::optional<double>& value)
{
    if (value)
        PrintNumber(key, *value);
    else
        std::printf("%s=nan\n", key);
}

// Prints the same keys in the same order even when no sound was found; the findings then show
// their defaults, such as 0, a click sample of -1 and nan for the pitch.
void PrintReport(const sweep_analysis::SweepReport& report, const Options& options, std::size_t frames)
{
    const double rate = options.rate;
    PrintInteger("sound_found", report.soundFound ? 1 : 0);
    PrintInteger("frames", static_cast<long long>(frames));
    PrintInteger("rate", options.rate);
    PrintNumber("amplitude", report.amplitude);
    PrintInteger("sound_start_sample", report.soundStartSample);
    PrintInteger("sound_end_sample", report.soundEndSample);
    PrintNumber("onset_sample", report.onsetSample);
    PrintNumber("onset_s", report.onsetSeconds);
    PrintNumber("end_sample", report.endSample);
    PrintNumber("end_s", report.endSeconds);
    PrintNumber("tone_ms", report.toneMs);
    PrintNumber("duration_s", report.durationSeconds);
    PrintNumber("duration_ratio", report.durationRatio);
    PrintNumber("align_start_quality", report.startAlignmentQuality);
    PrintNumber("align_end_quality", report.endAlignmentQuality);
    PrintInteger("gap_count", static_cast<long long>(report.gaps.size()));
    PrintNumber("gap_total_ms", report.gapTotalMs);
    // Being empty marks the first entry, which gets no comma: gaps at samples 24000 and 72000 at
    // 48 kHz give 0.500000,1.500000. Without gaps the printed value is empty.
    std::string gapStarts;
    for (const auto& gap : report.gaps) {
        char text[32];
        std::snprintf(text, sizeof text, "%s%.6f", gapStarts.empty() ? "" : ",",
                      static_cast<double>(gap.startSample) / rate);
        gapStarts += text;
    }
    std::printf("gap_starts_s=%s\n", gapStarts.c_str());
    PrintNumber("click_ratio_inside", report.clickInside.ratio);
    PrintInteger("click_inside_sample", report.clickInside.sample);
    PrintNumber("click_ratio_start", report.clickStartEdge.ratio);
    PrintInteger("click_start_sample", report.clickStartEdge.sample);
    PrintNumber("click_ratio_end", report.clickEndEdge.ratio);
    PrintInteger("click_end_sample", report.clickEndEdge.sample);
    PrintOptional("pitch_max_error_percent", report.pitchMaxErrorPercent);
    PrintInteger("pitch_worst_tone", report.pitchWorstTone);
    PrintInteger("pitch_unmeasured_tones", report.pitchUnmeasuredTones);
    // Comes from the plan, so it does not depend on any sound being found: 295 tones from 1000 Hz
    // end at 1294.
    PrintInteger("last_tone_planned_hz", options.plan.firstHz + options.plan.tones - 1);
    PrintOptional("last_tone_measured_hz", report.lastToneMeasuredHz);
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    try {
        options = ParseArguments(argc, argv);
    } catch (const UsageError& error) {
        std::fprintf(stderr, "analyse_recording: %s; %s\n", error.what(), kUsage);
        return 2;
    }
    const std::optional<std::vector<float>> samples = ReadFirstChannel(options.file, options.channels);
    if (!samples) {
        std::fprintf(stderr, "analyse_recording: cannot read '%s'\n", options.file.c_str());
        return 2;
    }
    // A recording without sound still ends with status 0, so callers have to read sound_found.
    PrintReport(sweep_analysis::AnalyseSweep(*samples, options.rate, options.plan), options, samples->size());
    return 0;
}
