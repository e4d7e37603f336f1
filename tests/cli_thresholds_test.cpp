// SPDX-License-Identifier: MIT
// The command's thresholds, the layouts it converts and its warnings, as a
// process.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bmp_fixtures.h"
#include "bmpbinary.h"
#include "cli_cases.h"
#include "cli_process.h"
#include "test_support.h"

namespace {

using namespace bmpbinary_cli_test;

// Two tones, both above the default 128: a fixed threshold loses the
// picture, Otsu's keeps it.
Bytes LightTwoTone() {
    return MakeBMP(5, 3, [](int x, int y) {
        return (x + y) % 2 == 0 ? Rgb{150, 150, 150} : Rgb{230, 230, 230};
    });
}

int ReportedThreshold(const std::string& err) {
    const std::string marker = "Otsu threshold ";
    const std::size_t at = err.find(marker);
    return at == std::string::npos ? -1 : std::atoi(err.c_str() + at + marker.size());
}

TEST(CliThreshold, OptionFormsMatchThePositionalThreshold) {
    TempDir dir;
    WriteFile(dir.File("in.bmp"), Varied(3));
    const std::string in = Quote(dir.File("in.bmp"));
    ASSERT_EQ(RunHost("-v " + in + " " + Quote(dir.File("ref.bmp")) + " 90", dir).status, 0);
    const Bytes reference = ReadFile(dir.File("ref.bmp"));
    ASSERT_NE(reference, ReadFile(dir.File("in.bmp")));
    for (const std::string option :
         {"-t 90", "-t90", "--threshold=90", "--threshold 90", "--thr=90"}) {
        const Result r = RunHost("-v " + option + " " + in + " " + Quote(dir.File("out.bmp")), dir);
        EXPECT_EQ(r.status, 0) << option << r.err;
        EXPECT_EQ(r.out, kFiveMessages) << option;
        EXPECT_EQ(ReadFile(dir.File("out.bmp")), reference) << option;
    }
}

TEST(CliThreshold, OtsuPicksAThresholdBetweenTheTones) {
    TempDir dir;
    WriteFile(dir.File("in.bmp"), LightTwoTone());
    const std::string files = Quote(dir.File("in.bmp")) + " " + Quote(dir.File("out.bmp"));
    for (const std::string& args :
         {"-t otsu " + files, "-totsu " + files, "--threshold=otsu " + files,
          files + " --threshold otsu", files + " otsu"}) {
        std::filesystem::remove(dir.File("out.bmp"));
        const Result r = RunHost("-v " + args, dir);
        EXPECT_EQ(r.status, 0) << args << r.err;
        // The five messages stay as they are; the choice goes to standard
        // error, naming the file.
        EXPECT_EQ(r.out, kFiveMessages) << args;
        EXPECT_NE(r.err.find(dir.File("in.bmp") + "': Otsu threshold "), std::string::npos)
            << r.err;
        const int t = ReportedThreshold(r.err);
        // The tones' gray values are 149 or 150 and 229 or 230; the pixels
        // below tell exactly which side of the cut each tone fell on.
        EXPECT_GT(t, 148) << r.err;
        EXPECT_LE(t, 230) << r.err;
        const Bytes out = ReadFile(dir.File("out.bmp"));
        ASSERT_EQ(out.size(), 54u + 3 * 16);
        for (int y = 0; y < 3; ++y) {
            for (int x = 0; x < 5; ++x) {
                EXPECT_EQ(out[static_cast<std::size_t>(54 + 16 * y + 3 * x)],
                          (x + y) % 2 == 0 ? 0 : 255)
                    << x << "," << y;
            }
        }
    }
}

// Every layout the module converts gets Otsu's threshold from the module's
// gray counts of all its pixels, palette indices and RLE runs included.
TEST(CliThreshold, OtsuOnEveryLayoutUsesTheModulesGrayCounts) {
    TempDir dir;
    std::filesystem::create_directory(dir.File("out"));
    const std::vector<bmpbinary_test::LayoutShape> layouts = bmpbinary_test::AllLayouts();
    std::vector<bmpbinary_test::BuiltBMP> built;
    std::string inputs;
    for (std::size_t k = 0; k < layouts.size(); ++k) {
        built.push_back(bmpbinary_test::BuildBMP(layouts[k]));
        const std::string name = dir.File("layout" + std::to_string(k) + ".bmp");
        WriteFile(name, built.back().bytes);
        inputs.append(" ").append(Quote(name));
    }
    const Result r = RunHost("-t otsu -o " + Quote(dir.File("out")) + inputs, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    for (std::size_t k = 0; k < layouts.size(); ++k) {
        const std::string name = "layout" + std::to_string(k) + ".bmp";
        const std::size_t line = r.err.find(dir.File(name) + "': Otsu threshold ");
        ASSERT_NE(line, std::string::npos) << layouts[k].name << ": " << r.err;
        const int threshold = ReportedThreshold(r.err.substr(line));
        const std::vector<std::uint64_t> counts =
            bmpbinary_test::ExpectedHistogram(layouts[k], built[k]);
        EXPECT_EQ(threshold,
                  bmpbinary_threshold_from_histogram(counts.data(), BMPBINARY_AUTO_OTSU, nullptr))
            << layouts[k].name;
        EXPECT_EQ(ReadFile(dir.File("out/" + name)),
                  bmpbinary_test::ExpectedConversion(layouts[k], built[k], threshold))
            << layouts[k].name;
    }
}

TEST(CliThreshold, OtsuInABatchReportsEachFile) {
    TempDir dir;
    std::filesystem::create_directory(dir.File("out"));
    WriteFile(dir.File("light.bmp"), LightTwoTone());
    WriteFile(dir.File("dark.bmp"), TwoTone());
    const Result r = RunHost("-t otsu -o " + Quote(dir.File("out")) + " " +
                                 Quote(dir.File("light.bmp")) + " " + Quote(dir.File("dark.bmp")),
                             dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(CountOf(r.err, "Otsu threshold"), 2u) << r.err;
    const std::size_t light = r.err.find("light.bmp': Otsu threshold ");
    const std::size_t dark = r.err.find("dark.bmp': Otsu threshold ");
    ASSERT_NE(light, std::string::npos) << r.err;
    ASSERT_NE(dark, std::string::npos) << r.err;
    EXPECT_GT(ReportedThreshold(r.err.substr(light)), 148);
    const int darkThreshold = ReportedThreshold(r.err.substr(dark));
    // Gray 19 and 199: any cut between them splits alike.
    EXPECT_GT(darkThreshold, 19);
    EXPECT_LE(darkThreshold, 199);
    EXPECT_EQ(ReadFile(dir.File("out/dark.bmp"))[54], 0);
    EXPECT_EQ(ReadFile(dir.File("out/light.bmp"))[54], 0);
}

#if !defined(_WIN32) // FIFOs and a POSIX shell
// A FIFO yields its bytes once: the module converts it, but Otsu's threshold,
// which needs a first pass, is refused without opening it (a second open
// would wait for another writer).
TEST(CliThreshold, FifoInputConvertsButOtsuRefusesIt) {
    TempDir dir;
    WriteFile(dir.File("in.bmp"), LightTwoTone());
    const std::string fifo = Quote(dir.File("fifo"));
    Result r = RunHost("-v " + fifo + " " + Quote(dir.File("out.bmp")) + " 200", dir,
                       "mkfifo " + fifo + " && { cat " + Quote(dir.File("in.bmp")) + " >" + fifo +
                           " & } &&");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kFiveMessages);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ReadFile(dir.File("out.bmp")), ConvertAlone(dir.File("in.bmp"), "200", dir));

    for (const auto& [method, words] : {std::pair{"otsu", "an Otsu"}, {"triangle", "a triangle"}}) {
        r = RunHost("-v " + std::string("-t ") + method + " " + fifo + " " +
                        Quote(dir.File("out2.bmp")),
                    dir);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(std::string("cannot pick ") + words + " threshold for input file '" +
                             dir.File("fifo") + "': not a regular file"),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(FileExists(dir.File("out2.bmp")));
    }
}
#endif

// A file the module cannot convert is refused with its reason, and nothing
// is written.
TEST(CliThreshold, UnsupportedInputsNameTheModulesReason) {
    TempDir dir;
    Bytes odd = TwoTone();
    odd[28] = 7; // bits per pixel
    WriteFile(dir.File("odd.bmp"), odd);
    WriteFile(dir.File("text.bmp"), Bytes{'h', 'e', 'l', 'l', 'o'});
    for (const std::string name : {"odd.bmp", "text.bmp"}) {
        const Result r =
            RunHost("-v " + Quote(dir.File(name)) + " " + Quote(dir.File("out.bmp")), dir);
        EXPECT_EQ(r.status, 1) << name;
        // Stopped where the headers were refused, before the second message.
        EXPECT_EQ(r.out, "Input filename: ") << name;
        const std::vector<std::string> lines = Lines(r.err);
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_EQ(
            lines[0].rfind("bmpbinary: cannot convert input file '" + dir.File(name) + "': ", 0),
            0u)
            << lines[0];
        EXPECT_GT(lines[0].size(),
                  ("bmpbinary: cannot convert input file '" + dir.File(name) + "': ").size())
            << lines[0];
        EXPECT_FALSE(FileExists(dir.File("out.bmp"))) << name;
    }
}

// A file cut short converts (the missing pixels white), with a warning in
// either form; a tiny file whose header declares a huge picture gets a
// warning of its own.
TEST(CliWarning, ShortPixelDataAndHugeDeclaredPictures) {
    TempDir dir;
    const Bytes whole = MakeBMP(120, 80, [](int x, int y) {
        return Rgb{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 90};
    });
    const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 6));
    WriteFile(dir.File("cut.bmp"), cut);
    WriteFile(dir.File("huge.bmp"), MakeHeaders(2000, 2000));
    const std::uint64_t missing = whole.size() - cut.size();
    Result r = RunHost("-v " + Quote(dir.File("cut.bmp")) + " " + Quote(dir.File("out.bmp")), dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kFiveMessages);
    EXPECT_EQ(r.err, "bmpbinary: warning: input file '" + dir.File("cut.bmp") + "' ends " +
                         std::to_string(missing) +
                         " bytes short of its pixel data: they are written as white\n");
    EXPECT_EQ(ReadFile(dir.File("out.bmp")).size(), whole.size());

    std::filesystem::create_directory(dir.File("out"));
    r = RunHost("--report " + Quote(dir.File("r.json")) + " -o " + Quote(dir.File("out")) + " " +
                    Quote(dir.File("cut.bmp")) + " " + Quote(dir.File("huge.bmp")),
                dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("'" + dir.File("cut.bmp") + "' ends " + std::to_string(missing) +
                         " bytes short"),
              std::string::npos)
        << r.err;
    const std::uint64_t declared = 2000ull * 6000;
    EXPECT_NE(r.err.find("warning: the header of input file '" + dir.File("huge.bmp") +
                         "' declares a picture far larger than the file (54 bytes): its " +
                         std::to_string(declared) + " missing pixel bytes"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(Lines(r.err).size(), 2u) << r.err;
    const Bytes report = ReadFile(dir.File("r.json"));
    const std::string text(report.begin(), report.end());
    EXPECT_NE(text.find("\"filled_bytes\":" + std::to_string(missing)), std::string::npos) << text;
    EXPECT_NE(text.find("\"filled_bytes\":" + std::to_string(declared)), std::string::npos) << text;

    // A whole file draws no warning.
    WriteFile(dir.File("whole.bmp"), whole);
    r = RunHost("-v " + Quote(dir.File("whole.bmp")) + " " + Quote(dir.File("out.bmp")), dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

} // namespace
