// The channels' figures in "/metrics", from one instance's statistics and its
// stored configuration, compared whole.
#include <gtest/gtest.h>

#include "web/ChannelMetrics.h"

namespace {

// Parses a JSON literal for the fixtures; a malformed literal fails the test with its text but
// still returns whatever the reader produced, so the test carries on.
Json::Value parse(const char* text) {
    Json::Value value;
    EXPECT_TRUE(Json::Reader().parse(text, value)) << text;
    return value;
}

// The whole text is compared, so the order matters: each family's HELP and TYPE lines come first,
// then one sample per channel and per item, in report order and then statistics order. Inputs and
// muxers are labelled by their index, never by their URL, so the URLs do not appear in the output.
TEST(ChannelMetrics, FiguresOfOutputsInputsMuxersAndProcessorsAreWrittenWhole) {
    ChannelReport tv1;
    tv1.name = "tv1";
    // Processor "main" has its backup (input 1) on air, "alt" its slate.
    tv1.statistics = parse(R"({"progress": 1234,
        "outputs": [{"id": "hd", "fps": 24.5, "bitrate": 4000000, "frames": 1200, "dropped": 3},
                    {"id": "sd", "fps": 25, "bitrate": 900000, "frames": 1250, "dropped": 0, "framerate": 25}],
        "inputs": [{"url": "srt://secret@a", "state": "reconnecting", "bitrate": 0, "packets": 10, "errors": 2,
                    "reconnects": 4},
                   {"url": "udp://b", "state": "connected", "bitrate": 5000000, "packets": 900, "errors": 0,
                    "reconnects": 0},
                   {"url": "udp://c", "state": "lost", "bitrate": 0, "packets": 0, "errors": 0, "reconnects": 0}],
        "muxers": [{"url": "rtmp://x/key", "bytes": 123456, "bitrate": 4100000, "errors": 1}],
        "processors": [{"id": "main", "on_air": 1, "switches": 2}, {"id": "alt", "on_air": -1, "switches": 5}]})");
    // The configuration's processors carry no id, so "main" and "alt" can only meet them by
    // position. Outputs are found by id: "hd" has only the configured framerate 30, so its target
    // is 30; "sd" reports framerate 25, and that wins over its empty output_codec.
    tv1.config = parse(R"({"stream_processors": [
        {"input": 0, "backup_inputs": [1], "outputs": [{"id": "hd", "output_codec": {"framerate": 30}}]},
        {"input": 2, "outputs": [{"id": "sd", "output_codec": {}}]}]})");
    // A report without statistics gives only the answered gauge, with value 0, and no sample in
    // any other family.
    ChannelReport silent;
    silent.name = "silent";  // did not answer: only its answered gauge
    PrometheusText out;
    // The reports are written in the order given, which is why every family lists tv1's samples
    // first and silent's answered sample second.
    writeChannelMetrics(out, {tv1, silent});
    // In velk_input_state, each input gets a sample for each of the five known states, and an
    // unknown state such as "lost" is added as a sixth sample set to 1. For
    // velk_processor_on_air_source, main has on_air 1, which is in the first configured
    // processor's backup_inputs [1], so "backup" is 1; alt has -1, so "slate" is 1.
    EXPECT_EQ(
        out.text(),
        "# HELP velk_instance_statistics_answered 1 when the instance answered the latest statistics round, "
        "0 "
        "when it did not.\n"
        "# TYPE velk_instance_statistics_answered gauge\n"
        "velk_instance_statistics_answered{name=\"tv1\"} 1\n"
        "velk_instance_statistics_answered{name=\"silent\"} 0\n"
        "# HELP velk_instance_progress_total Pictures the instance encoded since its process started (its "
        "statistics' progress).\n"
        "# TYPE velk_instance_progress_total counter\n"
        "velk_instance_progress_total{name=\"tv1\"} 1234\n"
        "# HELP velk_output_frames_per_second Pictures per second the output delivered lately.\n"
        "# TYPE velk_output_frames_per_second gauge\n"
        "velk_output_frames_per_second{name=\"tv1\",output=\"hd\"} 24.5\n"
        "velk_output_frames_per_second{name=\"tv1\",output=\"sd\"} 25\n"
        "# HELP velk_output_bitrate_bits_per_second Bits per second the output delivered lately.\n"
        "# TYPE velk_output_bitrate_bits_per_second gauge\n"
        "velk_output_bitrate_bits_per_second{name=\"tv1\",output=\"hd\"} 4000000\n"
        "velk_output_bitrate_bits_per_second{name=\"tv1\",output=\"sd\"} 900000\n"
        "# HELP velk_output_encoded_pictures_total Pictures the output delivered since its process started.\n"
        "# TYPE velk_output_encoded_pictures_total counter\n"
        "velk_output_encoded_pictures_total{name=\"tv1\",output=\"hd\"} 1200\n"
        "velk_output_encoded_pictures_total{name=\"tv1\",output=\"sd\"} 1250\n"
        "# HELP velk_output_dropped_packets_total Packets of the output dropped since its process started.\n"
        "# TYPE velk_output_dropped_packets_total counter\n"
        "velk_output_dropped_packets_total{name=\"tv1\",output=\"hd\"} 3\n"
        "velk_output_dropped_packets_total{name=\"tv1\",output=\"sd\"} 0\n"
        "# HELP velk_output_target_frames_per_second The output's frame rate: as the instance reports it, "
        "else as configured; absent when it follows its source and the instance does not tell.\n"
        "# TYPE velk_output_target_frames_per_second gauge\n"
        "velk_output_target_frames_per_second{name=\"tv1\",output=\"hd\"} 30\n"
        "velk_output_target_frames_per_second{name=\"tv1\",output=\"sd\"} 25\n"
        "# HELP velk_input_state 1 for the input's current state, 0 for the others.\n"
        "# TYPE velk_input_state gauge\n"
        "velk_input_state{name=\"tv1\",input=\"0\",state=\"connecting\"} 0\n"
        "velk_input_state{name=\"tv1\",input=\"0\",state=\"connected\"} 0\n"
        "velk_input_state{name=\"tv1\",input=\"0\",state=\"standby\"} 0\n"
        "velk_input_state{name=\"tv1\",input=\"0\",state=\"reconnecting\"} 1\n"
        "velk_input_state{name=\"tv1\",input=\"0\",state=\"ended\"} 0\n"
        "velk_input_state{name=\"tv1\",input=\"1\",state=\"connecting\"} 0\n"
        "velk_input_state{name=\"tv1\",input=\"1\",state=\"connected\"} 1\n"
        "velk_input_state{name=\"tv1\",input=\"1\",state=\"standby\"} 0\n"
        "velk_input_state{name=\"tv1\",input=\"1\",state=\"reconnecting\"} 0\n"
        "velk_input_state{name=\"tv1\",input=\"1\",state=\"ended\"} 0\n"
        "velk_input_state{name=\"tv1\",input=\"2\",state=\"connecting\"} 0\n"
        "velk_input_state{name=\"tv1\",input=\"2\",state=\"connected\"} 0\n"
        "velk_input_state{name=\"tv1\",input=\"2\",state=\"standby\"} 0\n"
        "velk_input_state{name=\"tv1\",input=\"2\",state=\"reconnecting\"} 0\n"
        "velk_input_state{name=\"tv1\",input=\"2\",state=\"ended\"} 0\n"
        "velk_input_state{name=\"tv1\",input=\"2\",state=\"lost\"} 1\n"
        "# HELP velk_input_bitrate_bits_per_second Bits per second read from the input lately.\n"
        "# TYPE velk_input_bitrate_bits_per_second gauge\n"
        "velk_input_bitrate_bits_per_second{name=\"tv1\",input=\"0\"} 0\n"
        "velk_input_bitrate_bits_per_second{name=\"tv1\",input=\"1\"} 5000000\n"
        "velk_input_bitrate_bits_per_second{name=\"tv1\",input=\"2\"} 0\n"
        "# HELP velk_input_packets_total Packets read from the input since its process started.\n"
        "# TYPE velk_input_packets_total counter\n"
        "velk_input_packets_total{name=\"tv1\",input=\"0\"} 10\n"
        "velk_input_packets_total{name=\"tv1\",input=\"1\"} 900\n"
        "velk_input_packets_total{name=\"tv1\",input=\"2\"} 0\n"
        "# HELP velk_input_reconnects_total Times the input was opened again since its process started.\n"
        "# TYPE velk_input_reconnects_total counter\n"
        "velk_input_reconnects_total{name=\"tv1\",input=\"0\"} 4\n"
        "velk_input_reconnects_total{name=\"tv1\",input=\"1\"} 0\n"
        "velk_input_reconnects_total{name=\"tv1\",input=\"2\"} 0\n"
        "# HELP velk_input_errors_total Read errors of the input since its process started.\n"
        "# TYPE velk_input_errors_total counter\n"
        "velk_input_errors_total{name=\"tv1\",input=\"0\"} 2\n"
        "velk_input_errors_total{name=\"tv1\",input=\"1\"} 0\n"
        "velk_input_errors_total{name=\"tv1\",input=\"2\"} 0\n"
        "# HELP velk_muxer_bytes_total Bytes the muxer wrote since its process started.\n"
        "# TYPE velk_muxer_bytes_total counter\n"
        "velk_muxer_bytes_total{name=\"tv1\",muxer=\"0\"} 123456\n"
        "# HELP velk_muxer_bitrate_bits_per_second Bits per second the muxer wrote lately.\n"
        "# TYPE velk_muxer_bitrate_bits_per_second gauge\n"
        "velk_muxer_bitrate_bits_per_second{name=\"tv1\",muxer=\"0\"} 4100000\n"
        "# HELP velk_muxer_errors_total Write errors of the muxer since its process started.\n"
        "# TYPE velk_muxer_errors_total counter\n"
        "velk_muxer_errors_total{name=\"tv1\",muxer=\"0\"} 1\n"
        "# HELP velk_processor_on_air_input Index of the input a stream processor has on air; -1 while it "
        "shows its slate.\n"
        "# TYPE velk_processor_on_air_input gauge\n"
        "velk_processor_on_air_input{name=\"tv1\",processor=\"main\"} 1\n"
        "velk_processor_on_air_input{name=\"tv1\",processor=\"alt\"} -1\n"
        "# HELP velk_processor_on_air_source 1 for what a stream processor has on air (its preferred input, "
        "a backup or the slate), 0 for the others.\n"
        "# TYPE velk_processor_on_air_source gauge\n"
        "velk_processor_on_air_source{name=\"tv1\",processor=\"main\",source=\"preferred\"} 0\n"
        "velk_processor_on_air_source{name=\"tv1\",processor=\"main\",source=\"backup\"} 1\n"
        "velk_processor_on_air_source{name=\"tv1\",processor=\"main\",source=\"slate\"} 0\n"
        "velk_processor_on_air_source{name=\"tv1\",processor=\"alt\",source=\"preferred\"} 0\n"
        "velk_processor_on_air_source{name=\"tv1\",processor=\"alt\",source=\"backup\"} 0\n"
        "velk_processor_on_air_source{name=\"tv1\",processor=\"alt\",source=\"slate\"} 1\n"
        "# HELP velk_processor_switches_total Times a stream processor put another source on air since its "
        "process started.\n"
        "# TYPE velk_processor_switches_total counter\n"
        "velk_processor_switches_total{name=\"tv1\",processor=\"main\"} 2\n"
        "velk_processor_switches_total{name=\"tv1\",processor=\"alt\"} 5\n");
}

// The on-air index is classified against one configured processor: "preferred" when it equals
// "input", "backup" when it is listed in "backup_inputs", and "slate" for -1.
TEST(ChannelMetrics, OnAirSourceFollowsTheProcessorsConfiguration) {
    const Json::Value processor = parse(R"({"input": 2, "backup_inputs": [0, 1]})");
    EXPECT_EQ(onAirSource(processor, 2), "preferred");
    EXPECT_EQ(onAirSource(processor, 0), "backup");
    // -1 means the slate whatever the configuration says, as the null processor two lines below
    // shows too.
    EXPECT_EQ(onAirSource(processor, -1), "slate");
    // With no configuration, a real index cannot be classified, so the answer is the empty string
    // rather than a guess.
    EXPECT_EQ(onAirSource(Json::Value(), 0), "");
    EXPECT_EQ(onAirSource(Json::Value(), -1), "slate");
}

}  // namespace
