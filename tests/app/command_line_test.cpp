/*
 * Pins down how the helper program's command line is read and written. Splitting treats quotes as
 * grouping but never treats a backslash as an escape. Repair is chosen only for a /repair word in
 * any case with a third argument present, and the /repair parameters are composed with quotes. The
 * repair loop has its own attempt limits and pauses. Each test walks a table of cases, so the
 * label in a failure message names the rule that broke.
 */
#include <gtest/gtest.h>

#include "app/command_line.h"
#include "app/run_modes.h"

namespace {

struct SplitCase {
  const wchar_t* label;
  const wchar_t* text;
  ArgumentList expected;
};

TEST(SplitCommandLine, SplitsAsTheStarterWroteIt) {
  const SplitCase cases[] = {
      {L"plain tokens", L"a b  c", {L"a", L"b", L"c"}},
      {L"every blank separates", L"a\tb\nc\vd\fe\rf g", {L"a", L"b", L"c", L"d", L"e", L"f", L"g"}},
      {L"quoted token needs no blank after it", L"\"a b\"c", {L"a b", L"c"}},
      {L"quote inside a bare token is ordinary", L"a\"b c\"", {L"a\"b", L"c\""}},
      {L"blanks just inside quotes are trimmed", L"\"  a b \t\" x", {L"a b", L"x"}},
      {L"quoted empty text is an argument", L"a \"\" b", {L"a", L"", L"b"}},
      {L"unterminated quote takes the trimmed rest", L"a \" b c  ", {L"a", L"b c"}},
      {L"backslash is no escape", L"\"C:\\dir\\\" next", {L"C:\\dir\\", L"next"}},
      {L"leading and trailing blanks", L"  \t a  \r\n", {L"a"}},
      {L"empty text", L"", {}},
      {L"only blanks", L" \t ", {}},
      {L"quote at the very end", L"a \"", {L"a", L""}},
  };
  for (const SplitCase& c : cases) {
    // Seeded with a stale entry, so every case, the empty ones above all, shows that the split
    // replaces the list rather than appending to it.
    ArgumentList arguments = {L"left over"};
    SplitCommandLineText(c.text, arguments);
    EXPECT_EQ(arguments, c.expected) << c.label;
  }
}

TEST(RunMode, RepairNeedsTheWordAndAThirdArgument) {
  struct Case {
    ArgumentList arguments;
    RunMode mode;
  } cases[] = {
      {{L"fp", L"/repair", L"rp:"}, RunMode::Repair},
      {{L"fp", L"/REPAIR", L"rp:", L"client.exe"}, RunMode::Repair},
      {{L"fp", L"/Repair", L""}, RunMode::Repair},
      {{L"fp", L"/repair"}, RunMode::Report},
      {{L"fp", L"repair", L"rp:"}, RunMode::Report},
      {{L"fp", L"Block", L"url", L"client"}, RunMode::Report},
      {{}, RunMode::Report},
  };
  // The cases carry no labels, so the argument count identifies a failing case; the empty list
  // must still come out as Report.
  for (const Case& c : cases) EXPECT_EQ(ChooseRunMode(c.arguments), c.mode) << c.arguments.size();
}

TEST(RepairParameters, QuoteBothFieldsWithoutEscaping) {
  // Both fields are quoted even when empty, so a third argument always exists for ChooseRunMode to
  // find. Backslashes and spaces pass through unescaped, which matches the splitter's rule that a
  // backslash is no escape.
  EXPECT_EQ(ComposeRepairParameters(L"rp:", L""), L"/repair \"rp:\" \"\"");
  EXPECT_EQ(ComposeRepairParameters(L"rp:C:\\a.dll|C:\\b c.dll", L"C:\\Nimbrel\\client.exe"),
            L"/repair \"rp:C:\\a.dll|C:\\b c.dll\" \"C:\\Nimbrel\\client.exe\"");
}

TEST(RepairParameters, RestartFieldOnlyWhenTheUserAskedForIt) {
  const ArgumentList report = {L"fp", L"Block", L"url", L"C:\\client.exe", L"1"};
  // The path is the fourth argument. It is returned only when the second parameter is non-zero,
  // and a two-argument list yields empty text.
  EXPECT_EQ(RestartField(report, 1), L"C:\\client.exe");
  EXPECT_EQ(RestartField(report, 0), L"");
  EXPECT_EQ(RestartField({L"fp", L"Block"}, 1), L"") << "too few arguments: nothing to restart";
}

TEST(RepairLoop, LimitsAndPauses) {
  // Without a program to restart the loop may try 20 times; with one, only 6.
  EXPECT_EQ(RepairAttemptLimit(L""), 20);
  EXPECT_EQ(RepairAttemptLimit(L"C:\\client.exe"), 6);
  EXPECT_EQ(RepairRestartPath({L"fp", L"/repair", L"rp:"}), L"");
  EXPECT_EQ(RepairRestartPath({L"fp", L"/repair", L"rp:", L"c.exe"}), L"c.exe");

  struct Case {
    const char* label;
    int limit;
    int succeedOnAttempt;  // 0: never
    int attempts;
    int pauses;
  } cases[] = {
      {"first attempt succeeds: no pause", 6, 1, 1, 0},
      {"third attempt succeeds", 6, 3, 3, 2},
      {"never succeeds, with restart: every failure pauses, also the last", 6, 0, 6, 6},
      {"never succeeds, without restart", 20, 0, 20, 20},
  };
  for (const Case& c : cases) {
    int calls = 0, pauses = 0;
    // The attempt lambda counts its calls and succeeds only on the chosen call. With
    // succeedOnAttempt 0 the pre-incremented count never equals it, so every attempt fails.
    int made = RunRepairAttempts(
        c.limit, [&] { return ++calls == c.succeedOnAttempt; }, [&] { ++pauses; });
    EXPECT_EQ(made, c.attempts) << c.label;
    EXPECT_EQ(calls, c.attempts) << c.label;
    // A pause follows each failed attempt, the last one included: success on attempt 3 of 6 gives
    // 2 pauses, and never succeeding within 6 gives 6.
    EXPECT_EQ(pauses, c.pauses) << c.label;
  }
}

}  // namespace
