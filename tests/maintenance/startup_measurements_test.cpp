// The start-up cost import: the table reader, the preview's join, the measurement rule, the store
// on real files, the import on fakes and on real executables, and the three commands.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/panic.h"
#include "commands/dispatcher.h"
#include "commands/fake/fake_shell.h"
#include "maintenance/maintenance_commands.h"
#include "maintenance/startup_measurements.h"
#include "startup_fixture.h"

namespace od::maintenance {
namespace {

using testing::slurp;
using testing::spit;

// "key figure" per row, then "skipped=N"; or the error text.
std::string summary(const std::expected<CsvRows, std::string>& read) {
    // Errors get a prefix, so a table of cases can hold results and refusals in one text column.
    if (!read) return "error: " + read.error();
    std::string out;
    for (const auto& r : read->rows) {
        out += r.key;
        // The CPU figure goes through the JSON writer and shows as "1.0", while bytes print as a
        // plain integer. A figure in the wrong field would therefore be noticed.
        if (r.cpu_ms) out += " " + json::to_json(*r.cpu_ms);
        if (r.disk_bytes) out += " " + std::to_string(*r.disk_bytes);
        out += "; ";
    }
    return out + "skipped=" + std::to_string(read->skipped);
}

std::string cpu_read(std::string_view text, char delimiter = ',', char separator = '.') {
    return summary(parse_measurement_csv(text, delimiter, separator, CsvTable::cpu));
}
std::string disk_read(std::string_view text, char delimiter = ',', char separator = '.') {
    return summary(parse_measurement_csv(text, delimiter, separator, CsvTable::disk));
}

// ---- Reader: admission and splitting ------------------------------------------------------------

TEST(MeasurementCsv, AdmissionAndSplitting) {
    // The separator comes last because it has a default, so only cases with a decimal comma have
    // to name it.
    struct Case {
        std::string text;
        char delimiter;
        std::string expected;
        char separator = '.';
    };
    const std::string header = "Process,CPU Usage (ms) [Sum]\n";
    // The length 12 in the second case keeps the NUL in the text, which a plain literal would cut
    // off. Blank rows go before columns are counted, so ",," is dropped although it has three
    // fields under a two-column header. In the long quoted case the cell reads C:\a,b\"q".exe (7),
    // and only its last path part enters the key. In the last case the header is row 1, the quoted
    // record row 2 and b.exe row 3, because the blank lines do not count.
    const std::vector<Case> cases = {
        {"", ',', "error: CSV must contain UTF-8 text and be at most 4 MiB"},
        {header + std::string("a.exe (1),1\0", 12), ',', "error: CSV must contain UTF-8 text and be at most 4 MiB"},
        {"\xEF\xBB\xBF\xEF\xBB\xBF", ',', "error: CSV needs a header and at least one process row"},
        {"\xEF\xBB\xBF\xEF\xBB\xBF" + header + "a.exe (1),1", ',', "a.exe|1 1.0; skipped=0"},
        // Line feeds, carriage returns, both; a last line without a break; blank lines.
        {"Process,CPU Usage (ms) [Sum]\r\n\r\n a.exe (1) ,2\rb.exe (2),3\n\n,,\n  \n", ',',
         "a.exe|1 2.0; b.exe|2 3.0; skipped=0"},
        // Quoted fields: delimiters, line breaks and doubled quotes inside, spaces after, empty.
        {"\"Process\",\"CPU Usage (ms) [Sum]\",x\n\"C:\\a,b\\\"\"q\"\".exe (7)\"  ,\"1,5\",\"\"\n", ',',
         "\"q\".exe|7 1.5; skipped=0", ','},
        {header + "\"multi\nline (3)\",1\nc.exe (4),\"2\"\n", ',', "c.exe|4 2.0; skipped=1"},
        {"Process;CPU Usage (ms) [Sum]\n\"x.exe (1)\";\"1,5\"\n", ';', "x.exe|1 1.5; skipped=0", ','},
        {"Process\tCPU Usage (ms) [Sum]\nx.exe (1)\t 2 \n", '\t', "x.exe|1 2.0; skipped=0"},
        {header + " \"a.exe (1)\",1\n", ',', "error: Unexpected quote in CSV"},
        {header + "a\"b.exe (1),1\n", ',', "error: Unexpected quote in CSV"},
        {header + "\"a.exe (1)\" \",1\n", ',', "error: Unexpected quote in CSV"},
        {header + "\"a.exe (1)\"x,1\n", ',', "error: Unexpected characters after a quoted CSV field"},
        {header + "\"a.exe (1),1\n", ',', "error: CSV contains an unterminated quoted field"},
        {"Process,CPU Usage (ms) [Sum]\n", ',', "error: CSV needs a header and at least one process row"},
        // The column count counts kept rows only; a quoted line break does not add to it.
        {header + "\n\"a.exe\n(1)\",1\n\nb.exe (2),1,3\n", ',', "error: CSV row 3 has a different column count"},
    };
    for (const auto& c : cases) EXPECT_EQ(cpu_read(c.text, c.delimiter, c.separator), c.expected) << c.text;
}

// Builds tables that lie exactly on each limit and one step beyond it: bytes, rows, columns and
// the length of a field.
TEST(MeasurementCsv, GeneratedLimits) {
    const std::string header = "Process,CPU Usage (ms) [Sum]\n";
    // Exactly 4 MiB with a padded cell, and one byte more.
    auto sized = [&](std::size_t total) {
        // Fills up with rows that are skipped, since "x (0)" names no executable. Each is padded
        // to 1,998 bytes, so that the total is reached with about 2,100 rows and neither the row
        // limit nor the 4,096-byte field limit gets in the way.
        std::string text = header + "a.exe (1),1\n";
        std::string line = "x (0),1\n";
        while (text.size() + 2000 < total) text += std::string(1990, ' ') + line;
        // The last row takes up the rest. For 4,194,304 bytes, 461 are left after 2,099 padded
        // rows, which makes 453 spaces and the 8 bytes of the line. A total that left fewer than 8
        // bytes would make this subtraction wrap around.
        text += std::string(total - text.size() - line.size(), ' ') + line;
        return text;
    };
    // Checks the generator itself, since the two lines below mean nothing if the size is off by
    // one.
    EXPECT_EQ(sized(kMaxCsvBytes).size(), kMaxCsvBytes);
    // Compares only the 12 characters of the one real row and so leaves out the number of skipped
    // rows.
    EXPECT_EQ(cpu_read(sized(kMaxCsvBytes)).substr(0, 12), "a.exe|1 1.0;");
    EXPECT_EQ(cpu_read(sized(kMaxCsvBytes + 1)), "error: CSV must contain UTF-8 text and be at most 4 MiB");

    // Each row has its own process ID, otherwise the refusal of duplicates would come before the
    // row limit.
    auto rows = [&](std::size_t n) {
        std::string text = header;
        for (std::size_t i = 0; i < n; ++i) text += "a.exe (" + std::to_string(i) + "),1\n";
        return text;
    };
    auto read = parse_measurement_csv(rows(20000), ',', '.', CsvTable::cpu);
    ASSERT_TRUE(read) << read.error();
    // The header does not count towards the 20,000.
    EXPECT_EQ(read->rows.size(), 20000u);
    EXPECT_EQ(cpu_read(rows(20001)), "error: CSV exceeds 20,000 rows; export process totals only");

    // n counts all columns. Two are there from the start, so the loop begins at 2 and n must not
    // be smaller.
    auto columns = [&](std::size_t n) {
        std::string head = "Process,CPU Usage (ms) [Sum]", line = "a.exe (1),1";
        for (std::size_t i = 2; i < n; ++i) {
            head += ",c";
            line += ",";
        }
        return head + "\n" + line + "\n";
    };
    EXPECT_EQ(cpu_read(columns(128)), "a.exe|1 1.0; skipped=0");
    EXPECT_EQ(cpu_read(columns(129)), "error: CSV has too many columns");
    // A line of 128 delimiters is 129 empty fields: refused before it would be dropped as blank.
    EXPECT_EQ(cpu_read(header + std::string(128, ',') + "\n"), "error: CSV has too many columns");

    // A 4096-byte cell is read (and skipped: it names no process).
    const std::string no_rows =
        "error: No executable process rows found. Keep process labels including their PID in parentheses.";
    // Reaching the "no rows" error shows that the field passed the length check and was only
    // turned down later, as a process label.
    EXPECT_EQ(cpu_read(header + "\"" + std::string(4096, 'x') + "\",1\n"), no_rows);
    EXPECT_EQ(cpu_read(header + "\"" + std::string(4097, 'x') + "\",1\n"), "error: CSV field is too long");
    // A doubled quote counts as one byte.
    EXPECT_EQ(cpu_read(header + "\"" + std::string(4094, 'x') + "\"\"\"\"\",1\n"), no_rows);
}

// ---- Reader: header and rows --------------------------------------------------------------------

TEST(MeasurementCsv, HeaderNormalisation) {
    // Three steps are visible: the ending [Sum] goes, white space goes and letters become small.
    // The unit in round brackets stays, because it decides whether a column is accepted.
    EXPECT_EQ(normalize_csv_header("CPU Usage (ms) [Sum]"), "cpuusage(ms)");
    EXPECT_EQ(normalize_csv_header("Size\u00A0[SUM]"), "size");
    EXPECT_EQ(normalize_csv_header("New\tProcess"), "newprocess");
    // The ending is recognised only without spaces inside. It is compared before white space is
    // removed, or this would give "size" as well.
    EXPECT_EQ(normalize_csv_header("Size [ Sum ]"), "size[sum]");
    // The no-break and ideographic spaces are removed, but U+200B is not white space in Unicode
    // and stays.
    EXPECT_EQ(strip_whitespace("CPU\u202FUsage\u3000(ms)\u200B"), "CPUUsage(ms)\u200B");
    EXPECT_EQ(strip_whitespace(""), "");

    struct Case {
        std::string header;
        CsvTable table;
        bool accepted;
    };
    // "New Process" is a process column for CPU tables only. Two candidates for one role are
    // refused instead of choosing the first, also when they become equal only after normalisation,
    // as with and without [Sum]. Sizes must be in bytes, so MB and rates do not pass.
    const std::vector<Case> cases = {
        {"New Process,CPU Usage (ms) [Sum]", CsvTable::cpu, true},
        {"New Process,CPU Usage (ms) [Sum]", CsvTable::disk, false},
        {"New Process,Process,CPU Usage (ms) [Sum]", CsvTable::cpu, false},
        {"Process,CPU Usage (ms) [Sum],CPU Usage (ms)", CsvTable::cpu, false},
        {"Process,Size [Sum]", CsvTable::disk, true},
        {"Process,Size (bytes)", CsvTable::disk, true},
        {"Process,Size (B)", CsvTable::disk, true},
        {"Process,Size (MB)", CsvTable::disk, false},
        {"Process,IO Rate (B/s)", CsvTable::disk, false},
    };
    for (const auto& c : cases) {
        const auto read = parse_measurement_csv(c.header + "\na.exe (1),5\n", ',', '.', c.table);
        EXPECT_EQ(read.has_value(), c.accepted) << c.header << (read ? "" : read.error());
        if (!read && !c.accepted) {
            // The error names the table that was asked for, so a user with two exports knows which
            // one to replace.
            EXPECT_TRUE(read.error().starts_with(c.table == CsvTable::cpu ? "CPU CSV must" : "Disk CSV must"));
        }
    }
}

TEST(MeasurementCsv, ProcessLabels) {
    struct Case {
        std::string cell;
        std::string image;  // empty: skipped
        std::string pid;
    };
    // The last bracket pair holds the process ID, and earlier ones belong to the name. White space
    // is needed before it, and only ASCII digits count, so the Arabic digit one is refused. A line
    // feed inside the name stops the match, but a carriage return does not, and a line feed just
    // before the bracket is ordinary white space. ".exe" alone lacks a name.
    const std::vector<Case> cases = {
        {"C:\\Windows\\explorer.exe (4312)", "C:\\Windows\\explorer.exe", "4312"},
        {"Tool.EXE\u00A0\t(0012)", "Tool.EXE", "0012"},
        {"a b.exe (1) x.exe (2)", "a b.exe (1) x.exe", "2"},
        {"a\r.exe (1)", "a\r.exe", "1"},
        {"a.exe\n(1)", "a.exe", "1"},
        {"a\n.exe (1)", "", ""},
        {".exe (1)", "", ""},
        {"a.exe(1)", "", ""},
        {"a.exe ()", "", ""},
        {"a.exe (1a)", "", ""},
        {"a.exe (\u0661)", "", ""},
        {"Idle (0)", "", ""},
        {"System", "", ""},
        {"a.dll (5)", "", ""},
    };
    for (const auto& c : cases) {
        const auto label = match_process_label(c.cell);
        // A failed match gives an empty text, which equals the empty image of the skipped cases.
        EXPECT_EQ(label ? std::string(label->image) : "", c.image) << c.cell;
        EXPECT_EQ(label ? std::string(label->pid_digits) : "", c.pid) << c.cell;
    }

    const std::string header = "Process,Size [Sum]\n";
    // "bad" stands in a skipped row, so it is never read as a number. The key holds only the file
    // name in small letters and the ID; the folder does not take part.
    auto one = disk_read(header + "C:\\Apps\\Tool.exe (88),10\nIdle (0),bad\nTool.exe (89),20\nTotal,30\n");
    EXPECT_EQ(one, "tool.exe|88 10; tool.exe|89 20; skipped=2");
    auto rows =
        *parse_measurement_csv(header + "C:/Apps/Tool.exe (88),10\nÉclair.exe (1),1\n", ',', '.', CsvTable::disk);
    // A forward slash separates folders too. The cell itself is kept as written in process, and
    // image_path is set only when the label had a folder.
    EXPECT_EQ(rows.rows[0].image_name, "Tool.exe");
    EXPECT_EQ(rows.rows[0].image_path, std::optional<std::string>("C:/Apps/Tool.exe"));
    EXPECT_EQ(rows.rows[0].process, "C:/Apps/Tool.exe (88)");
    // Small letters are formed beyond ASCII too, so É becomes é in the key.
    EXPECT_EQ(rows.rows[1].key, "éclair.exe|1");
    EXPECT_EQ(rows.rows[1].image_path, std::nullopt);

    // 4294967295 is the largest 32-bit value, and one more is an error for the whole table, not a
    // skipped row.
    EXPECT_EQ(disk_read(header + "a.exe (4294967295),1\n"), "a.exe|4294967295 1; skipped=0");
    EXPECT_EQ(disk_read(header + "a.exe (4294967296),1\n"), "error: Invalid process ID");
    // Case and leading zeros vanish in the key, so both rows become a.exe|7. The message quotes
    // the second label as it stands in the table, where the user can find it.
    EXPECT_EQ(disk_read(header + "A.exe (7),1\na.EXE (007),2\n"),
              "error: Duplicate process a.EXE (007): export one summed row per process, without child/thread rows or "
              "subtotals");
    // Valid figures alone are not enough: a table with no executable is an error and never an
    // empty list.
    EXPECT_EQ(disk_read(header + "Idle (0),1\nSystem (4),2\n"),
              "error: No executable process rows found. Keep process labels including their PID in parentheses.");
}

// ---- Reader: numbers ----------------------------------------------------------------------------

TEST(MeasurementCsv, Numbers) {
    struct Case {
        std::string cell;
        char separator;
        std::string expected;  // the CPU figure or the error
    };
    // The character that is not the decimal separator may group digits, as may spaces, but one
    // number must keep to one kind. The first group has one to three digits and each later one
    // exactly three, so 12,34 and 1234,567 fail while plain 1234 passes. 9007199254740991 is 2^53
    // - 1, the last value accepted. A long run of nines is refused, while a fraction too small for
    // a double becomes 0. Signs, exponents and percent signs are not part of a number.
    const std::vector<Case> cases = {
        {"1,234.5", '.', "1234.5"},
        {"1 234.5", '.', "1234.5"},
        {"1\u00A0234\u202F567.25", '.', "1234567.25"},
        {"1234", '.', "1234.0"},
        {"0012", '.', "12.0"},
        {"1.234,5", ',', "1234.5"},
        {"1,5", ',', "1.5"},
        {"1 234,5", ',', "1234.5"},
        {"12.75", '.', "12.75"},
        {"9007199254740991", '.', "9007199254740991.0"},
        {"9007199254740993", '.', "error: Measurement is outside the supported numeric range"},
        {std::string(400, '9'), '.', "error: Measurement is outside the supported numeric range"},
        {"0." + std::string(400, '0') + "1", '.', "0.0"},
        {"1,234 567", '.', "error: Mixed thousands separators are not accepted"},
        {"12,34", '.', "error: Invalid grouping in numeric value: 12,34"},
        {"1234,567", '.', "error: Invalid grouping in numeric value: 1234,567"},
        {"-5", '.', "error: Invalid grouping in numeric value: -5"},
        {"1e3", '.', "error: Invalid grouping in numeric value: 1e3"},
        {"5%", '.', "error: Invalid grouping in numeric value: 5%"},
        {"1..", '.', "error: Invalid numeric value: 1.."},
        {"1.2.3", '.', "error: Invalid numeric value: 1.2.3"},
        {".5", '.', "error: Invalid numeric value: .5"},
        {"", '.', "error: Invalid numeric value: "},
        {"5.", '.', "error: Invalid decimal digits"},
        {"5.x", '.', "error: Invalid decimal digits"},
    };
    for (const auto& c : cases) {
        // A semicolon between fields leaves commas and points to the numbers under test.
        const char delimiter = ';';
        auto read = parse_measurement_csv("Process;CPU Usage (ms) [Sum]\na.exe (1);\"" + c.cell + "\"\n", delimiter,
                                          c.separator, CsvTable::cpu);
        const std::string got = read ? json::to_json(*read->rows[0].cpu_ms) : "error: " + read.error();
        EXPECT_EQ(got, c.expected) << c.cell;
    }
    // A bad figure in a skipped row does no harm; disk figures must be whole bytes.
    EXPECT_EQ(disk_read("Process,Size\nIdle (0),x\na.exe (1),2048.0\n"), "a.exe|1 2048; skipped=1");
    // The row above shows that 2048.0 passes: a decimal part is allowed as long as the value is
    // whole.
    EXPECT_EQ(disk_read("Process,Size\na.exe (1),2048.5\n"),
              "error: Disk Size must be an integer number of bytes, not rounded KB/MB");
}

// ---- Records ------------------------------------------------------------------------------------

TEST(MeasurementRecords, ArgumentsRefuseUnknownKeysAndWriteInOrder) {
    // An unknown key is an error, so a misspelt or newer option cannot be ignored silently.
    auto csv = json::from_value<CsvInput>(*json::parse(R"({"cpuCsv":"a","diskCsv":"b","delimiter":",",
        "decimalSeparator":".","encoding":"utf-8"})"));
    ASSERT_FALSE(csv);
    EXPECT_EQ(csv.error(),
              "unknown field `encoding`, expected one of `cpuCsv`, `diskCsv`, `delimiter`, `decimalSeparator`");
    // Arguments may also come as an array in field order. The word "tab" is taken as text here and
    // judged only by the preview.
    auto seq = json::from_value<CsvInput>(*json::parse(R"(["a","b","tab","."])"));
    ASSERT_TRUE(seq);
    EXPECT_EQ(seq->delimiter, "tab");
    EXPECT_EQ(json::from_value<Binding>(*json::parse(R"(["p1"])")).error(),
              "invalid length 1, expected struct Binding with 2 elements");
    // Both notations may be mixed: csv and the first binding are arrays, while the second binding
    // is an object with its keys in reverse order. Whole numbers are accepted for the interval.
    auto request = json::from_value<ImportRequest>(*json::parse(
        R"({"csv":["a","b",",","."],"bindings":[["p","e"],{"entryId":"f","processKey":"q"}],"recordedAt":"r",
            "traceLabel":"t","intervalStartSeconds":0,"intervalEndSeconds":10,"confirmedSameTraceAndWindow":true,
            "confirmedProcessIdentityAndUnits":false})"));
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->bindings[1].entry_id, "f");
    EXPECT_EQ(request->interval_start_seconds, 0.0);
    EXPECT_FALSE(json::from_value<ImportRequest>(*json::parse(R"({"csv":["a","b",",","."],"bindings":{}})")));

    // The values are positional: key, label, image name, path, process ID, CPU and disk. Adding or
    // moving a field changes what this line means.
    MeasuredProcess row{"a.exe|1", "a.exe (1)", "a.exe", std::nullopt, 1, 2.5, std::nullopt};
    // Absent values are written as null and not left out, so a reader finds the same keys in each
    // row.
    EXPECT_EQ(json::to_reply(CsvPreview{{row}, 3}),
              R"J({"rows":[{"key":"a.exe|1","process":"a.exe (1)","imageName":"a.exe","imagePath":null,"pid":1,)J"
              R"J("cpuMs":2.5,"diskBytes":null}],"skippedRows":3})J");
}

// ---- Preview ------------------------------------------------------------------------------------

TEST(MeasurementPreview, FormatChecksAndTheJoin) {
    // Turns a preview into one line of text, with "-" for an absent value so that a missing figure
    // cannot be taken for zero.
    auto preview = [](std::string cpu, std::string disk, std::string delimiter = ",", std::string separator = ".") {
        auto p = preview_startup_measurements(CsvInput{std::move(cpu), std::move(disk), delimiter, separator});
        if (!p) return "error: " + p.error();
        std::string out;
        for (const auto& r : p->rows) {
            out += r.process + "|" + r.image_path.value_or("-") + "|" + (r.cpu_ms ? json::to_json(*r.cpu_ms) : "-") +
                   "|" + (r.disk_bytes ? std::to_string(*r.disk_bytes) : "-") + "; ";
        }
        return out + "skipped=" + std::to_string(p->skipped_rows);
    };
    const std::string cpu_head = "Process,CPU Usage (ms) [Sum]\n", disk_head = "Process,Size [Sum]\n";
    // The delimiter is checked before the separator, since both are wrong here. The word has to be
    // in small letters.
    EXPECT_EQ(preview("", "", "Tab", "x"), "error: Unsupported CSV delimiter");
    // A real tab character is refused as well; the tab is asked for by its name.
    EXPECT_EQ(preview("", "", "\t"), "error: Unsupported CSV delimiter");
    EXPECT_EQ(preview("", "", "|"), "error: Unsupported CSV delimiter");
    EXPECT_EQ(preview("", "", ",", ""), "error: Unsupported decimal separator");
    EXPECT_EQ(preview("", "", ",", ",."), "error: Unsupported decimal separator");
    // Both tables are unusable, and the error belongs to the CPU table, which is read first. The
    // next line makes that one valid, and the disk table's error appears.
    EXPECT_EQ(preview(cpu_head, "", ","), "error: CSV needs a header and at least one process row");
    EXPECT_EQ(preview(cpu_head + "a.exe (1),1\n", "", ","), "error: CSV must contain UTF-8 text and be at most 4 MiB");
    EXPECT_EQ(preview("Process\tCPU Usage (ms) [Sum]\na.exe (1)\t1\n", "Process\tSize\na.exe (1)\t2\n", "tab"),
              "a.exe (1)|-|1.0|2; skipped=0");

    struct Case {
        std::string cpu_rows, disk_rows, expected;
    };
    // Rows meet by key, and paths are compared without regard to case, with the CPU spelling kept.
    // If only one side has a path, the joined row takes it; two different paths are an error,
    // because one process ID cannot stand for both. Rows come out in text order of their keys, so
    // a.exe|10 stands before a.exe|9. A process in one table only keeps the other figure empty.
    // Skipped rows of both tables are added: 2 + 3 = 5.
    const std::vector<Case> cases = {
        {"C:\\Apps\\Tool.exe (88),5\n", "c:\\apps\\tool.exe (88),7\n",
         "C:\\Apps\\Tool.exe (88)|C:\\Apps\\Tool.exe|5.0|7; "
         "skipped=0"},
        {"C:\\Apps\\Tool.exe (88),5\n", "D:\\Apps\\Tool.exe (88),7\n",
         "error: CPU and disk exports disagree about the process image path"},
        {"Tool.exe (88),5\n", "C:\\x\\tool.exe (88),7\n", "Tool.exe (88)|C:\\x\\tool.exe|5.0|7; skipped=0"},
        {"C:\\x\\Tool.exe (88),5\n", "tool.exe (88),7\n", "C:\\x\\Tool.exe (88)|C:\\x\\Tool.exe|5.0|7; skipped=0"},
        {"a.exe (9),1\na.exe (10),2\nb.exe (1),3\n", "c.exe (4),8\nIdle (0),0\n",
         "a.exe (10)|-|2.0|-; a.exe (9)|-|1.0|-; b.exe (1)|-|3.0|-; c.exe (4)|-|-|8; skipped=1"},
        {"Idle (0),1\nSystem (4),1\na.exe (1),1\n", "Idle (0),1\nx,1\nTotal,2\na.exe (1),1\n",
         "a.exe (1)|-|1.0|1; skipped=5"},
    };
    for (const auto& c : cases) EXPECT_EQ(preview(cpu_head + c.cpu_rows, disk_head + c.disk_rows), c.expected);
}

// ---- The measurement rule -----------------------------------------------------------------------

TEST(MeasurementRule, TotalsImpactAndLimits) {
    // Only the two figures matter to the rule; the rest is filler, and that is why several rows
    // may share one key.
    auto row = [](std::optional<double> cpu, std::optional<std::uint64_t> disk) {
        return MeasuredProcess{"k", "p.exe (1)", "p.exe", std::nullopt, 1, cpu, disk};
    };
    const MeasurementFacts facts{"2024-05-01T08:30:00Z", "boot", 0, 60};
    struct Case {
        std::vector<MeasuredProcess> rows;
        std::string expected;  // "cpu disk impact" or the error
        MeasurementFacts facts;
    };
    const std::uint64_t max = UINT64_MAX;
    // A total exists only if each row has the figure: 400 and 700 give 1100, but one missing disk
    // value empties the disk total. One known total can prove "high", while anything lower is
    // "unknown" without the other. 1000 ms is still medium, as is 307200 bytes, and disk turns
    // high only above 3145728. In half a second 2048000 ms are still accepted and half a
    // millisecond more is not. The byte sum may overflow without an error if a missing value
    // empties it anyway, and the CPU check comes before the overflow check.
    const std::vector<Case> cases = {
        {{row(400, 1), row(700, std::nullopt)}, "1100.0 - high", facts},
        {{row(400, std::nullopt), row(500, 1)}, "900.0 - unknown", facts},
        {{row(1000, 10)}, "1000.0 10 medium", facts},
        {{row(299.9, 307199)}, "299.9 307199 low", facts},
        {{row(10, 307200)}, "10.0 307200 medium", facts},
        {{row(std::nullopt, 3145729)}, "- 3145729 high", facts},
        {{row(std::nullopt, 3145728)}, "- 3145728 unknown", facts},
        {{row(2048000, 1)}, "2048000.0 1 high", MeasurementFacts{"r", "l", 10, 10.5}},
        {{row(2048000.5, 1)},
         "error: CPU total is not plausible for the supplied interval",
         MeasurementFacts{"r", "l", 10, 10.5}},
        {{row(1e308, 1), row(1e308, 1)},
         "error: CPU total is not plausible for the supplied interval",
         MeasurementFacts{"r", "l", 0, 3600}},
        {{row(1, max), row(1, 1)}, "error: Disk byte total overflow", facts},
        {{row(1, max), row(1, 1), row(1, std::nullopt)}, "3.0 - unknown", facts},
        {{row(1e308, max), row(1e308, 1)},
         "error: CPU total is not plausible for the supplied interval",
         MeasurementFacts{"r", "l", 0, 3600}},
    };
    for (const auto& c : cases) {
        const auto m = build_measurement(c.rows, c.facts);
        const std::string got = m ? (m->cpu_ms ? json::to_json(*m->cpu_ms) : "-") + " " +
                                        (m->disk_bytes ? std::to_string(*m->disk_bytes) : "-") + " " + m->impact
                                  : "error: " + m.error();
        EXPECT_EQ(got, c.expected) << c.expected;
    }
    // The result is used without a check, so these rows have to stay valid.
    const auto m = *build_measurement({row(1, 2), row(3, 4)}, facts);
    EXPECT_EQ(m.source, "wpa_csv_user_import");
    // One label per row in row order; equal labels are not merged.
    EXPECT_EQ(m.processes, (std::vector<std::string>{"p.exe (1)", "p.exe (1)"}));
    EXPECT_EQ(m.recorded_at, "2024-05-01T08:30:00Z");
}

// ---- The store ----------------------------------------------------------------------------------

MeasuredEntry sample_entry(std::string id) {
    // A finished measurement that skips the rule above. The date with a blank and an offset and
    // the label with a space at its end are there to show that the store writes both as they are.
    Measurement m{1100.5,
                  std::nullopt,
                  "high",
                  "2024-05-01 08:30:00+02:00",
                  "boot ",
                  0,
                  60,
                  "wpa_csv_user_import",
                  {"C:\\A\\a.exe (1)"}};
    return MeasuredEntry{std::move(id), "C:\\A\\a.exe", "\"C:\\A\\a.exe\" /min", 4096, 1700000000, m};
}

TEST(MeasurementStoreFile, GoldenBytes) {
    // The file has no line feed at its end, and an empty list stays on one line.
    EXPECT_EQ(serialize_measurement_store(MeasurementStore{}), "{\n  \"schemaVersion\": 1,\n  \"entries\": []\n}");
    MeasurementStore store{1, {sample_entry("HKCU\\Run|A")}};
    // An empty list deep inside the store has to look the same as one at the top.
    store.entries[0].measurement.processes.clear();
    // The exact bytes are the contract here: two spaces per level, keys in field order, null for
    // an absent total, and 0 and 60 written as 0.0 and 60.0 because they are doubles.
    EXPECT_EQ(serialize_measurement_store(store), R"({
  "schemaVersion": 1,
  "entries": [
    {
      "entryId": "HKCU\\Run|A",
      "exePath": "C:\\A\\a.exe",
      "command": "\"C:\\A\\a.exe\" /min",
      "exeBytes": 4096,
      "exeModified": 1700000000,
      "measurement": {
        "cpuMs": 1100.5,
        "diskBytes": null,
        "impact": "high",
        "recordedAt": "2024-05-01 08:30:00+02:00",
        "traceLabel": "boot ",
        "intervalStartSeconds": 0.0,
        "intervalEndSeconds": 60.0,
        "source": "wpa_csv_user_import",
        "processes": []
      }
    }
  ]
})");
}

// Takes one store through its life: no usable folder, nothing to clear, two saves, a clear and
// finally a folder in the file's place. The steps share the same path and depend on their order.
TEST(MeasurementStoreFile, PathSaveAndClearOnRealFiles) {
    platform::file_fixture::TempDir dir;
    for (const char* bad : {"", "relative/local"}) {
        platform::FakeEnvironment environment{{{"LOCALAPPDATA", bad}}};
        EXPECT_EQ(measurement_store_path(environment), std::unexpected(std::string("Local app data is unavailable")));
    }
    // An unset variable is treated like an empty or a relative one, and both save and clear report
    // it.
    platform::FakeEnvironment unset{{}};
    MeasurementStoreLock lock;
    EXPECT_EQ(save_measurement_store(lock, unset, MeasurementStore{}),
              std::unexpected(std::string("Local app data is unavailable")));
    EXPECT_EQ(clear_startup_measurements(lock, unset), std::unexpected(std::string("Local app data is unavailable")));

    platform::FakeEnvironment environment{{{"LOCALAPPDATA", platform::path_to_utf8(dir.path() / "local")}}};
    const auto store = dir.path() / "local" / "OrvaneZuzud" / "startup-measurements.json";
    // += appends to the file name, where / would add another path part.
    auto tmp = store;
    tmp += ".tmp";
    // Clearing before anything was saved; the first save creates the folder.
    EXPECT_TRUE(clear_startup_measurements(lock, environment));
    MeasurementStore three{1, {sample_entry("a"), sample_entry("b"), sample_entry("c")}};
    // The result is the number of entries written, not the number of processes.
    EXPECT_EQ(save_measurement_store(lock, environment, three), 3u);
    MeasurementStore one{1, {sample_entry("z")}};
    // A temporary file from an earlier failure must not block the next save.
    spit(tmp, "left over by a failed rename");
    EXPECT_EQ(save_measurement_store(lock, environment, one), 1u);
    // The second store is shorter than the first. Equality shows that it replaces the old text
    // completely, with no entries carried over and no rest at the end.
    EXPECT_EQ(slurp(store), serialize_measurement_store(one));
    EXPECT_FALSE(std::filesystem::exists(tmp));

    EXPECT_TRUE(clear_startup_measurements(lock, environment));
    EXPECT_FALSE(std::filesystem::exists(store));
    // Clearing takes only the file and leaves the folder for the next save.
    EXPECT_TRUE(std::filesystem::exists(store.parent_path()));

    // A folder in the store's place: refused before anything is written, the clear fails and
    // removes nothing.
    std::filesystem::create_directories(store / "inner");
    auto saved = save_measurement_store(lock, environment, one);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with("Could not save measurement report: ")) << saved.error();
    EXPECT_TRUE(saved.error().ends_with(")")) << saved.error();
    // No temporary file is left, in keeping with a refusal before the first write.
    EXPECT_FALSE(std::filesystem::exists(tmp));
    auto cleared = clear_startup_measurements(lock, environment);
    ASSERT_FALSE(cleared);
    EXPECT_NE(cleared.error().find("(os error "), std::string::npos) << cleared.error();
    // The inner folder would be gone if the clear removed folders with their contents.
    EXPECT_TRUE(std::filesystem::exists(store / "inner"));
}

// The store's counterpart to the collector's link test, with one more name to guard: the temporary
// file, which is written before it takes the store's name.
TEST(MeasurementStoreFile, ALinkedFolderOrFileIsNeverWrittenThrough) {
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path& local, const std::filesystem::path& victim)> plant;
    };
    const Case cases[] = {
        {"a junction as the data folder",
         [](const std::filesystem::path& local, const std::filesystem::path& victim) {
             // The link leads to the folder that holds the victim, so a save through it would put
             // a new file beside it.
             std::filesystem::create_directories(local);
             std::filesystem::create_directory_symlink(victim.parent_path(), local / "OrvaneZuzud");
         }},
        {"a link at the temporary name",
         [](const std::filesystem::path& local, const std::filesystem::path& victim) {
             std::filesystem::create_directories(local / "OrvaneZuzud");
             // The store's own name is free in this case. Writing the temporary file without a
             // check would overwrite the victim through the link.
             std::filesystem::create_symlink(victim, local / "OrvaneZuzud" / "startup-measurements.json.tmp");
         }},
        {"the store with a second name",
         [](const std::filesystem::path& local, const std::filesystem::path& victim) {
             std::filesystem::create_directories(local / "OrvaneZuzud");
             // A second name for the same file; whoever writes into it in place changes the victim
             // too.
             std::filesystem::create_hard_link(victim, local / "OrvaneZuzud" / "startup-measurements.json");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::file_fixture::TempDir dir;
        const auto local = dir.path() / "local";
        const auto victim = dir.path() / "elsewhere" / "victim";
        std::filesystem::create_directories(victim.parent_path());
        spit(victim, "victim");
        c.plant(local, victim);
        platform::FakeEnvironment environment{{{"LOCALAPPDATA", platform::path_to_utf8(local)}}};
        MeasurementStoreLock lock;
        auto saved = save_measurement_store(lock, environment, MeasurementStore{1, {sample_entry("a")}});
        ASSERT_FALSE(saved);
        EXPECT_TRUE(saved.error().starts_with("Could not save measurement report: ")) << saved.error();
        EXPECT_EQ(slurp(victim), "victim");
        // Counts the names in the victim's folder. A larger number would mean that something was
        // created through the folder link even though the victim's text is intact.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(victim.parent_path()),
                                std::filesystem::directory_iterator()),
                  1);
    }
}

// Both threads use the same store and the same temporary name. Without the lock, one could rename
// or overwrite the file the other is still writing.
TEST(MeasurementStoreFile, ConcurrentSavesAndABrokenLock) {
    platform::file_fixture::TempDir dir;
    platform::FakeEnvironment environment{{{"LOCALAPPDATA", platform::path_to_utf8(dir.path())}}};
    MeasurementStoreLock lock;
    // One store has one entry and the other two, so a mixture of both texts equals neither of
    // them.
    const MeasurementStore a{1, {sample_entry("a")}}, b{1, {sample_entry("b"), sample_entry("c")}};
    std::atomic<int> failures = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        // t is captured by value, since the loop changes it while the first thread is already
        // running.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                if (!save_measurement_store(lock, environment, t == 0 ? a : b)) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    const std::string text = slurp(dir.path() / "OrvaneZuzud" / "startup-measurements.json");
    // Either thread may have saved last, but the file must be the complete text of one of them.
    EXPECT_TRUE(text == serialize_measurement_store(a) || text == serialize_measurement_store(b));

    try {
        // The guard is destroyed while the exception is on its way out, and that is what marks the
        // lock as broken.
        auto guard = lock.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {}
    // Both operations are then refused, although no one holds the lock any more.
    EXPECT_EQ(save_measurement_store(lock, environment, a),
              std::unexpected(std::string("Measurement storage is busy")));
    EXPECT_EQ(clear_startup_measurements(lock, environment),
              std::unexpected(std::string("Measurement storage is busy")));
}

// ---- Import -------------------------------------------------------------------------------------

TEST(MeasurementImport, RecordedAtReader) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> seconds;
    };
    // The offset is taken off: 08:30 at +02:00 is 06:30 UTC, 7,200 seconds earlier, and -23:59
    // adds 86,340. Parts of a second are dropped, and the second 60 counts as 59, so it gives
    // 1483228799. T and Z may be small letters, and a blank may stand for T. Without an offset,
    // with an offset lacking its colon, with a point but no digits after it, or with anything left
    // at the end, there is no result. The days of February follow the leap year.
    const std::vector<Case> cases = {
        {"1970-01-01T00:00:00Z", 0},
        {"2024-05-01T08:30:00Z", 1714552200},
        {"2024-05-01 08:30:00+02:00", 1714545000},
        {"2024-05-01t08:30:00.999z", 1714552200},
        {"2024-05-01T08:30:00-23:59", 1714552200 + 86340},
        {"2016-12-31T23:59:60Z", 1483228799},
        {"2024-02-29T00:00:00Z", 1709164800},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2024-05-01T08:30:00", std::nullopt},
        {"2024-05-01T08:30:00+24:00", std::nullopt},
        {"2024-05-01T08:30:00+0200", std::nullopt},
        {"2024-05-01T08:30:00.Z", std::nullopt},
        {"2024-05-01T24:00:00Z", std::nullopt},
        {"2024-13-01T00:00:00Z", std::nullopt},
        {"2024-05-01T08:30Z", std::nullopt},
        {"2024-05-01_08:30:00Z", std::nullopt},
        {"2024-05-01T08:30:00Z ", std::nullopt},
        {"24-05-01T08:30:00Z", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_rfc3339_seconds(c.text), c.seconds) << c.text;
}

// Each row has a purpose: tool.exe has a path to compare, helper.exe has none, other.exe is
// missing from the disk table and matches no entry's program, and Idle is skipped.
constexpr std::string_view kCpu =
    "Process,CPU Usage (ms) [Sum]\nC:\\Apps\\Tool.exe (88),400\nhelper.exe (9),700\n"
    "other.exe (5),1\nIdle (0),1\n";
// The path is written in small letters here, so each import also relies on the comparison without
// case.
constexpr std::string_view kDisk = "Process,Size [Sum]\nc:\\apps\\tool.exe (88),100\nhelper.exe (9),200\n";

// An import in which each check passes. A test spoils one member and then takes the context, whose
// callbacks read the members at the time of the call.
struct ImportFixture {
    platform::file_fixture::TempDir dir;
    platform::FakeEnvironment environment{{{"LOCALAPPDATA", platform::path_to_utf8(dir.path())}}};
    platform::FakeFileMetadata files;
    MeasurementStoreLock lock;
    // Midnight on 1 January 2025, after the recording date in good_request. A fixed clock keeps
    // the date checks from depending on the day of the run.
    std::chrono::system_clock::time_point now = std::chrono::sys_days{std::chrono::year{2025} / 1 / 1};
    std::vector<AutorunEntry> entries;
    std::optional<std::string> scan_error;
    // Shows whether an import got as far as the scan.
    int scans = 0;

    ImportFixture() {
        auto tool = testing::hkcu_run("Tool");
        tool.exe_path = "C:\\Apps\\Tool.exe";
        tool.command = "\"C:\\Apps\\Tool.exe\" /background";
        auto helper = testing::hkcu_run("Helper");
        // The capitals differ from "helper.exe" in the tables, so binding the two works only if
        // image names are compared without case.
        helper.exe_path = "C:\\Other\\HELPER.exe";
        entries = {tool, helper};
        // The 900 million nanoseconds must be cut off and not rounded up when the time is stored.
        files.set("C:\\Apps\\Tool.exe", platform::FileMetadata{1234, false, false, 1700000000, 900000000});
        files.set("C:\\Other\\HELPER.exe", platform::FileMetadata{99, false, false, 1600000000, 0});
    }
    MeasurementImportContext context() {
        return MeasurementImportContext{environment, files, lock, [this] { return now; },
                                        [this]() -> std::expected<std::vector<AutorunEntry>, std::string> {
                                            // Counted before the error is looked at, so a failed
                                            // scan counts as well.
                                            ++scans;
                                            if (scan_error) return std::unexpected(*scan_error);
                                            return entries;
                                        }};
    }
    std::filesystem::path store() const { return dir.path() / "OrvaneZuzud" / "startup-measurements.json"; }
};

// Passes all the checks together with ImportFixture. The binding names the process key first and
// the entry's id second.
ImportRequest good_request() {
    return ImportRequest{CsvInput{std::string(kCpu), std::string(kDisk), ",", "."},
                         {{"tool.exe|88", "HKCU\\Run|Tool"}},
                         "2024-05-01T08:30:00Z",
                         "Cold boot",
                         0,
                         60,
                         true,
                         true};
}

// Each case spoils one thing, or several to show which check comes first. An empty expected text
// means success.
TEST(MeasurementImport, ChecksInStepOrder) {
    using Edit = std::function<void(ImportRequest&, ImportFixture&)>;
    struct Case {
        std::string name;
        Edit edit;
        std::string expected;
    };
    const std::string interval = "Startup interval must be within 0\u20133600 seconds and end after it starts";
    const std::string label = "Enter a trace label of 1 to 200 characters";
    const std::string date = "Trace date must be between year 2000 and now";
    const std::string later = "second time provided was later than self";
    // Moves the clock and not the recording: at 240 seconds, now is 08:26:00 for a recording made
    // at 08:30:00. A lead of 4 minutes is accepted and one of 6 is not.
    auto future = [](int seconds) {
        return [seconds](ImportRequest& r, ImportFixture& f) {
            f.now = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours(8) +
                    std::chrono::minutes(30) - std::chrono::seconds(seconds);
            (void)r;
        };
    };
    // The cases follow the order of the checks: confirmations, date, label, interval, number of
    // bindings, tables, scan, each binding, the executable, the plausibility of the totals and the
    // store's folder. NaN and infinity fail the interval check, while -0.0 passes as zero. "bound
    // twice" also names an entry that does not fit the process, and the double use is reported
    // first.
    const std::vector<Case> cases = {
        {"all wrong but the confirmation first",
         [](ImportRequest& r, ImportFixture&) {
             // Everything is empty except one of the two confirmations. The expected error shows
             // that both are needed and that they are checked before the date.
             r = ImportRequest{};
             r.confirmed_same_trace_and_window = true;
         },
         "Confirm the trace, startup interval, image paths and metric units before importing"},
        {"no offset", [](ImportRequest& r, ImportFixture&) { r.recorded_at = "2024-05-01T08:30:00"; },
         "Enter the trace recording date with a timezone"},
        {"1999", [](ImportRequest& r, ImportFixture&) { r.recorded_at = "1999-12-31T23:59:59Z"; }, date},
        {"4 minutes ahead", future(240), ""},
        {"6 minutes ahead", future(360), date},
        {"200 letters", [](ImportRequest& r, ImportFixture&) { r.trace_label = std::string(200, 'a'); }, ""},
        {"201 letters", [](ImportRequest& r, ImportFixture&) { r.trace_label = std::string(201, 'a'); }, label},
        {"202 bytes",
         [](ImportRequest& r, ImportFixture&) {
             r.trace_label.clear();
             // é takes two bytes in UTF-8, so 101 of them are 202 bytes and exceed the limit of
             // 200.
             for (int i = 0; i < 101; ++i) r.trace_label += "\u00E9";
         },
         label},
        {"blanks", [](ImportRequest& r, ImportFixture&) { r.trace_label = " \u3000 "; }, label},
        {"tab", [](ImportRequest& r, ImportFixture&) { r.trace_label = "a\tb"; }, label},
        {"C1", [](ImportRequest& r, ImportFixture&) { r.trace_label = "a\u0085b"; }, label},
        {"0 to 3600", [](ImportRequest& r, ImportFixture&) { r.interval_end_seconds = 3600; }, ""},
        {"-0 start", [](ImportRequest& r, ImportFixture&) { r.interval_start_seconds = -0.0; }, ""},
        {"0 to 3600.5", [](ImportRequest& r, ImportFixture&) { r.interval_end_seconds = 3600.5; }, interval},
        {"5 to 5", [](ImportRequest& r, ImportFixture&) { r.interval_start_seconds = r.interval_end_seconds = 5; },
         interval},
        {"-1", [](ImportRequest& r, ImportFixture&) { r.interval_start_seconds = -1; }, interval},
        {"infinite", [](ImportRequest& r, ImportFixture&) { r.interval_end_seconds = INFINITY; }, interval},
        {"NaN", [](ImportRequest& r, ImportFixture&) { r.interval_start_seconds = NAN; }, interval},
        {"no bindings, bad tables",
         [](ImportRequest& r, ImportFixture&) {
             // The CPU table is emptied too. The error is still about the bindings, so their
             // number is checked before a table is read.
             r.bindings.clear();
             r.csv.cpu_csv.clear();
         },
         "Select between 1 and 256 process rows"},
        {"257 bindings", [](ImportRequest& r, ImportFixture&) { r.bindings.resize(257); },
         "Select between 1 and 256 process rows"},
        {"bad table", [](ImportRequest& r, ImportFixture&) { r.csv.disk_csv = "Process,Size (MB)\na.exe (1),1"; },
         "Disk CSV must have exactly one Process column and Size [Sum] in bytes from Disk Usage; percentages/rates are "
         "not accepted"},
        {"scan fails", [](ImportRequest&, ImportFixture& f) { f.scan_error = "autorun scan failed to run"; },
         "autorun scan failed to run"},
        {"bound twice",
         [](ImportRequest& r, ImportFixture&) { r.bindings.push_back({"tool.exe|88", "HKCU\\Run|Helper"}); },
         "A process cannot be assigned more than once"},
        {"not in the tables", [](ImportRequest& r, ImportFixture&) { r.bindings[0].process_key = "tool.exe|89"; },
         "Selected process is not in the CSV"},
        {"entry gone",
         [](ImportRequest& r, ImportFixture& f) {
             f.entries.clear();
             (void)r;
         },
         "Startup entry changed; refresh and import again"},
        {"other image", [](ImportRequest& r, ImportFixture&) { r.bindings[0].process_key = "other.exe|5"; },
         "Selected startup executable does not match the measured image name"},
        {"other path", [](ImportRequest&, ImportFixture& f) { f.entries[0].exe_path = "C:\\Other\\Tool.exe"; },
         "Measured image path does not match the selected startup executable"},
        {"no path in the row",
         [](ImportRequest& r, ImportFixture&) { r.bindings[0] = {"helper.exe|9", "HKCU\\Run|Helper"}; }, ""},
        {"deleted", [](ImportRequest&, ImportFixture& f) { f.files.fail("C:\\Apps\\Tool.exe", 2); },
         "Cannot verify executable: The system cannot find the file specified. (os error 2)"},
        {"folder",
         [](ImportRequest&, ImportFixture& f) {
             f.files.set("C:\\Apps\\Tool.exe", platform::FileMetadata{0, true, false, 1, 0});
         },
         "Startup target is not a file"},
        {"link",
         [](ImportRequest&, ImportFixture& f) {
             // The metadata still says "link" here, and such a target is not accepted as a file.
             f.files.set("C:\\Apps\\Tool.exe", platform::FileMetadata{0, false, true, 1, 0});
         },
         "Startup target is not a file"},
        {"before 1970",
         [](ImportRequest&, ImportFixture& f) {
             f.files.set("C:\\Apps\\Tool.exe", platform::FileMetadata{1, false, false, -1, 500});
         },
         later},
        {"implausible CPU",
         [](ImportRequest& r, ImportFixture&) {
             // The interval shrinks to about 0.01 ms, against 400 ms of CPU time for the bound
             // process.
             r.interval_start_seconds = 10;
             r.interval_end_seconds = 10.00001;
         },
         "CPU total is not plausible for the supplied interval"},
        {"no local data", [](ImportRequest&, ImportFixture& f) { (void)f.environment.unset("LOCALAPPDATA"); },
         "Local app data is unavailable"},
    };
    for (const auto& c : cases) {
        ImportFixture f;
        ImportRequest r = good_request();
        c.edit(r, f);
        const auto result = import_startup_measurements(f.context(), r);
        EXPECT_EQ(result ? std::string() : result.error(), c.expected) << c.name;
        // A failed import must leave no store behind, whichever check stopped it.
        EXPECT_EQ(std::filesystem::exists(f.store()), c.expected.empty()) << c.name;
        // Nothing is read or scanned before the request's own checks pass.
        if (c.expected.starts_with("Confirm") || c.expected == "Select between 1 and 256 process rows" ||
            c.expected == interval || c.expected == label || c.expected == date) {
            EXPECT_EQ(f.scans, 0) << c.name;
        }
    }
}

// Two imports in a row show that processes are grouped by entry and that the second store replaces
// the first.
TEST(MeasurementImport, GroupsEntriesAndReplacesTheStore) {
    ImportFixture f;
    auto first = good_request();
    first.bindings = {{"helper.exe|9", "HKCU\\Run|Helper"}, {"tool.exe|88", "HKCU\\Run|Tool"}};
    ASSERT_EQ(import_startup_measurements(f.context(), first), 2u);

    // Two processes bound to one entry: one stored entry, both processes in binding order.
    f.entries[0].exe_path = "C:\\Other\\helper.exe";
    // The metadata has to follow the new path, because the entry now points to another program.
    // Its nanoseconds are just short of a full second and must not turn 1700000000 into
    // 1700000001.
    f.files.set("C:\\Other\\helper.exe", platform::FileMetadata{7, false, false, 1700000000, 999999999});
    auto second = good_request();
    second.trace_label = "Warm boot ";
    second.bindings = {{"helper.exe|9", "HKCU\\Run|Tool"}};
    second.csv.cpu_csv = "Process,CPU Usage (ms) [Sum]\nhelper.exe (9),700\nhelper.exe (10),400\n";
    // helper.exe (9) is missing from this table, so the entry's disk total stays empty although
    // the other process has 5 bytes.
    second.csv.disk_csv = "Process,Size [Sum]\nhelper.exe (10),5\n";
    second.bindings.push_back({"helper.exe|10", "HKCU\\Run|Tool"});
    // The result counts entries, so two processes bound to one entry give 1.
    ASSERT_EQ(import_startup_measurements(f.context(), second), 1u);

    MeasurementStore expected{1, {}};
    // The CPU figures 700 and 400 add up to 1100, which is "high" even without a disk total. The
    // processes stand in the order of the bindings.
    expected.entries.push_back(MeasuredEntry{"HKCU\\Run|Tool", "C:\\Other\\helper.exe", f.entries[0].command, 7,
                                             1700000000,
                                             Measurement{1100.0,
                                                         std::nullopt,
                                                         "high",
                                                         "2024-05-01T08:30:00Z",
                                                         "Warm boot ",
                                                         0,
                                                         60,
                                                         "wpa_csv_user_import",
                                                         {"helper.exe (9)", "helper.exe (10)"}}});
    // The whole file is compared, which also shows that the Helper entry from the first import is
    // gone.
    EXPECT_EQ(slurp(f.store()), serialize_measurement_store(expected));
}

// The scan and the bindings each have an order of their own, and neither is the order in the file.
TEST(MeasurementImport, StoresEntriesInIdByteOrder) {
    ImportFixture f;
    // The variables do not match the ids: a holds "HKCU\Run|b" and b holds "HKCU\Run|A".
    auto a = testing::hkcu_run("b");
    a.exe_path = "C:\\Apps\\Tool.exe";
    auto b = testing::hkcu_run("A");
    b.exe_path = "C:\\Other\\HELPER.exe";
    auto c = testing::registry_entry("HKLM\\Run", "HKLM", "x", "x");
    c.exe_path = "C:\\x\\other.exe";
    f.files.set("C:\\x\\other.exe", platform::FileMetadata{1, false, false, 1, 0});
    f.entries = {c, a, b};
    auto r = good_request();
    // The bindings run against the expected order, so storing them as they come would fail.
    r.bindings = {{"other.exe|5", "HKLM\\Run|x"}, {"tool.exe|88", "HKCU\\Run|b"}, {"helper.exe|9", "HKCU\\Run|A"}};
    ASSERT_EQ(import_startup_measurements(f.context(), r), 3u);
    const std::string text = slurp(f.store());
    // Searches the raw JSON, where a backslash is written twice. That is why the ids below carry
    // doubled ones.
    const auto at = [&](std::string_view id) { return text.find(std::string("\"entryId\": \"") + std::string(id)); };
    EXPECT_LT(at("HKCU\\\\Run|A"), at("HKCU\\\\Run|b"));
    EXPECT_LT(at("HKCU\\\\Run|b"), at("HKLM\\\\Run|x"));
}

// Real executables: times set with utimensat, a folder, a deleted file and a followed link.
TEST(MeasurementImport, RealExecutables) {
    platform::file_fixture::TempDir dir;
    const auto exe = dir.path() / "Tool.exe";
    // Seven bytes, the figure expected as exeBytes below. The contents are not run, only measured.
    spit(exe, "MZ tool");
    auto set_time = [](const std::filesystem::path& path, std::int64_t seconds, long nanoseconds) {
        // The first time is the last access and the second the last change; only the second
        // matters to the import.
        const timespec times[2] = {{static_cast<time_t>(seconds), nanoseconds},
                                   {static_cast<time_t>(seconds), nanoseconds}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    set_time(exe, 1700000000, 900000000);
    std::filesystem::create_directories(dir.path() / "link");
    std::filesystem::create_symlink(exe, dir.path() / "link" / "Tool.exe");
    // Folder and link carry the name Tool.exe as well, so that the image name check passes and the
    // kind of file decides.
    std::filesystem::create_directories(dir.path() / "folder" / "Tool.exe");
    const auto old = dir.path() / "old" / "Tool.exe";
    spit(old, "MZ");
    // Ten seconds before 1970, a time that real file systems can store.
    set_time(old, -10, 0);

    auto files = platform::default_file_metadata();
    MeasurementStoreLock lock;
    platform::FakeEnvironment environment{{{"LOCALAPPDATA", platform::path_to_utf8(dir.path() / "local")}}};
    // Runs a full import for one path and gives back the stored text. The same store is used each
    // time, so a successful call replaces the result of the one before.
    auto import_at = [&](const std::filesystem::path& path) -> std::expected<std::string, std::string> {
        auto entry = testing::hkcu_run("Tool");
        entry.exe_path = platform::path_to_utf8(path);
        MeasurementImportContext context{environment, *files, lock, [] { return std::chrono::system_clock::now(); },
                                         [&]() -> std::expected<std::vector<AutorunEntry>, std::string> {
                                             return std::vector<AutorunEntry>{entry};
                                         }};
        auto r = good_request();
        // The labels have no folder. Otherwise the path of the temporary folder would have to
        // match the one in the tables.
        r.csv.cpu_csv = "Process,CPU Usage (ms) [Sum]\nTool.exe (88),5\n";
        r.csv.disk_csv = "Process,Size [Sum]\nTool.exe (88),100\n";
        auto saved = import_startup_measurements(context, r);
        if (!saved) return std::unexpected(saved.error());
        return slurp(dir.path() / "local" / "OrvaneZuzud" / "startup-measurements.json");
    };
    auto stored = import_at(exe);
    ASSERT_TRUE(stored) << stored.error();
    // The time was set with 0.9 seconds on top, and the store holds the whole seconds only.
    EXPECT_NE(stored->find("\"exeBytes\": 7,\n      \"exeModified\": 1700000000,"), std::string::npos) << *stored;
    auto linked = import_at(dir.path() / "link" / "Tool.exe");
    ASSERT_TRUE(linked) << linked.error();
    // Size and time are those of the target: the real metadata reader follows the link, so the
    // import sees an ordinary file.
    EXPECT_NE(linked->find("\"exeBytes\": 7,\n      \"exeModified\": 1700000000,"), std::string::npos) << *linked;
    EXPECT_EQ(import_at(dir.path() / "folder" / "Tool.exe"),
              std::unexpected(std::string("Startup target is not a file")));
    EXPECT_EQ(import_at(old), std::unexpected(std::string("second time provided was later than self")));
    const auto gone = import_at(dir.path() / "gone" / "Tool.exe");
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().starts_with("Cannot verify executable: ")) << gone.error();
    // The folder is missing as well as the file. Windows reports a missing path as 3 and a missing
    // file as 2, while POSIX systems use 2 for both.
    EXPECT_TRUE(gone.error().ends_with("(os error 3)") || gone.error().ends_with("(os error 2)")) << gone.error();
}

// ---- Commands -----------------------------------------------------------------------------------

TEST(MeasurementCommands, ThroughTheShell) {
    platform::file_fixture::TempDir dir;
    // Replaces each system service with a fake, so that the commands run through the dispatcher
    // without touching the machine.
    auto services = std::make_shared<StartupServices>();
    // Has no scripted answers, so the first process the scan wants to start fails with a known
    // text.
    services->runner = std::make_shared<platform::FakeProcessRunner>();
    services->environment = std::make_shared<platform::FakeEnvironment>(
        std::map<std::string, std::string>{{"LOCALAPPDATA", platform::path_to_utf8(dir.path())}});
    services->folders = std::make_shared<platform::FakeFolders>(dir.path() / "known");
    services->recycle_bin = std::make_shared<platform::FakeRecycleBin>();
    services->files = std::make_shared<platform::FakeFileMetadata>();
    services->private_dir = [&dir](std::string_view stem) { return platform::PrivateDir::create_in(dir.path(), stem); };
    std::atomic<bool> clock_broken = false;
    services->now = [&clock_broken] {
        // Armed only at the end of the test. Until then the clock works, because the import needs
        // the time for its date check.
        if (clock_broken) od::panic("the clock stopped");
        return std::chrono::system_clock::now();
    };
    services->collector_lock = std::make_shared<CollectorLock>();
    auto lock = std::make_shared<MeasurementStoreLock>();

    commands::CommandTable table;
    // All commands have to be in the table before it is moved into the dispatcher.
    ASSERT_TRUE(register_measurement_commands(table, services, lock));
    commands::Dispatcher dispatcher(std::move(table));
    commands::fake::FakeShell shell(dispatcher.handler());

    // Fields are separated by semicolons because the comma is the decimal separator here: 1,5
    // becomes 1.5.
    const std::string csv =
        R"({"cpuCsv":"Process;CPU Usage (ms) [Sum]\na.exe (1);1,5","diskCsv":"Process;Size\na.exe (1);2048","delimiter":";","decimalSeparator":","})";
    EXPECT_EQ(
        shell.call_and_wait("preview_startup_measurements", R"({"csv":)" + csv + "}"),
        commands::Reply(R"J({"rows":[{"key":"a.exe|1","process":"a.exe (1)","imageName":"a.exe","imagePath":null,)J"
                        R"J("pid":1,"cpuMs":1.5,"diskBytes":2048}],"skippedRows":0})J"));
    // The csv argument may be an array here too. The arguments are well formed, so the error comes
    // from the command itself and carries no "invalid args" prefix.
    EXPECT_EQ(shell.call_and_wait("preview_startup_measurements", R"({"csv":["","",",","."]})"),
              commands::Reply(std::unexpected(std::string("CSV must contain UTF-8 text and be at most 4 MiB"))));
    auto extra = shell.call_and_wait(
        "preview_startup_measurements",
        R"({"csv":{"cpuCsv":"","diskCsv":"","delimiter":",","decimalSeparator":".","traceName":"x"}})");
    ASSERT_FALSE(extra);
    // This refusal comes from reading the arguments, so it names the argument and the command
    // before the cause.
    EXPECT_TRUE(extra.error().starts_with(
        "invalid args `csv` for command `preview_startup_measurements`: unknown field `traceName`"))
        << extra.error();

    // Without a tools folder the scan cannot run, so an import stops there.
    const std::string request = R"({"request":{"csv":)" + csv +
                                R"(,"bindings":[["a.exe|1","HKCU\\Run|A"]],"recordedAt":"2024-05-01T08:30:00Z",)"
                                R"("traceLabel":"boot","intervalStartSeconds":0,"intervalEndSeconds":60,)"
                                R"("confirmedSameTraceAndWindow":true,"confirmedProcessIdentityAndUnits":true}})";
    auto imported = shell.call_and_wait("import_startup_measurements", request);
    ASSERT_FALSE(imported);
    // The request's own checks and the tables have passed by now, so the error belongs to the
    // scan.
    EXPECT_TRUE(imported.error().starts_with("autorun scan failed to run: no scripted answer")) << imported.error();
    auto missing = shell.call_and_wait("import_startup_measurements", "{}");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "invalid args `request` for command `import_startup_measurements`: command import_startup_measurements "
              "missing required key request");

    // Not a valid store, but clearing succeeds all the same.
    spit(dir.path() / "OrvaneZuzud" / "startup-measurements.json", "{}");
    // A command without a result answers with the JSON text null.
    EXPECT_EQ(shell.call_and_wait("clear_startup_measurements"), commands::Reply("null"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "OrvaneZuzud" / "startup-measurements.json"));

    clock_broken = true;
    // A panic inside the command arrives as an error reply, and the test goes on running; the
    // request is the same one that reached the scan before.
    auto panicked = shell.call_and_wait("import_startup_measurements", request);
    ASSERT_FALSE(panicked);
    EXPECT_TRUE(panicked.error().starts_with("task ")) << panicked.error();
    EXPECT_TRUE(panicked.error().ends_with(R"( panicked with message "the clock stopped")")) << panicked.error();
}

// The program's own registration with the system's services, on tables in the form a trace
// analyser exports them (extra columns, quoted labels, the idle and system rows, a total line).
TEST(MeasurementCommands, SystemRegistrationPreviewsExportedTables) {
    commands::CommandTable table;
    // This form takes no services and uses those of the system. The test calls only the preview,
    // which works on the text it is given.
    ASSERT_TRUE(register_measurement_commands(table));
    commands::Dispatcher dispatcher(std::move(table));
    commands::fake::FakeShell shell(dispatcher.handler());
    // The columns in use stand between others, so they are found by name. "% CPU Usage [Sum]" must
    // not count as a second CPU column, and figures such as "1,234.50" hold the delimiter inside
    // quotes.
    const std::string cpu = R"C("New Process","Count","CPU Usage (ms) [Sum]","% CPU Usage [Sum]")C"
                            "\r\n"
                            R"C("Idle (0)","1,024","58,123.45","71.20")C"
                            "\r\n"
                            R"C("C:\Program Files\Tool\Tool.exe (4312)","12","1,234.50","1.51")C"
                            "\r\n"
                            R"C("explorer.exe (900)","40","310.25","0.38")C"
                            "\r\n";
    const std::string disk = R"C("Process","IO Type","Size [Sum]")C"
                             "\r\n"
                             R"C("System (4)","Write","1,048,576")C"
                             "\r\n"
                             R"C("c:\program files\tool\tool.exe (4312)","Read","2,097,152")C"
                             "\r\n"
                             R"C("Total","","3,145,728")C";
    // The writer escapes the quotes, line breaks and backslashes of the tables, which would be
    // easy to get wrong by hand.
    auto reply = shell.call_and_wait("preview_startup_measurements",
                                     R"({"csv":)" + json::to_json(CsvInput{cpu, disk, ",", "."}) + "}");
    ASSERT_TRUE(reply) << reply.error();
    // explorer.exe comes first because rows are sorted by key, although the CPU table lists it
    // last; it has no disk row, hence the null. tool.exe is joined across different capitals and
    // keeps the CPU table's spelling. Skipped are Idle in one table and System and Total in the
    // other, which makes 3.
    EXPECT_EQ(*reply,
              R"J({"rows":[{"key":"explorer.exe|900","process":"explorer.exe (900)","imageName":"explorer.exe",)J"
              R"J("imagePath":null,"pid":900,"cpuMs":310.25,"diskBytes":null},{"key":"tool.exe|4312",)J"
              R"J("process":"C:\\Program Files\\Tool\\Tool.exe (4312)","imageName":"Tool.exe",)J"
              R"J("imagePath":"C:\\Program Files\\Tool\\Tool.exe","pid":4312,"cpuMs":1234.5,)J"
              R"J("diskBytes":2097152}],"skippedRows":3})J");
}

}  // namespace
}  // namespace od::maintenance
