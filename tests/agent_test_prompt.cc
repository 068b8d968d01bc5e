// The system prompt, the instruction files, the message history within its budget,
// images as data URLs and the reasoning effort.
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>

#include "agent/prompt.h"
#include "agent_test_util.h"
#include "base/fs.h"

namespace velk::agent {
namespace {

using testing::EnvTest;

// The exact rules text the prompt must contain; a change of wording in the prompt fails these
// tests until this copy matches. It has to end with a blank line, because the sandbox test inserts
// its rule before the last newline.
const char* const kRules =
    "Operating rules:\n"
    "- Inspect the real files before editing. Read a file before changing it.\n"
    "- Use the provided tools for file work, search and commands. Never claim a tool ran "
    "unless it did.\n"
    "- Prefer targeted edits. Keep changes minimal and consistent with the existing code.\n"
    "- Run relevant tests, typecheck or build commands after changing code when possible.\n"
    "- Do not invent file contents, APIs or command output. If something fails, report the "
    "exact failure.\n"
    "- Answer in the user's language. Be concise; use markdown for structure and code.\n"
    "- Web search, page reading and TOLM skill loading are available as server-side tools "
    "when needed.\n"
    "- For MCP tools, use the mcp__server__tool names exactly as provided.\n"
    "- Keep the todo list current for multi-step work with update_todos.\n\n";

// The expected start of the prompt, up to and including the rules. It is built on each call
// because it carries the local date and the test's own workspace path.
std::string head(const std::string& workspace) {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char date[32];
  strftime(date, sizeof date, "%Y-%m-%d", &tm);
  return std::string(
             "You are VELK, a precise, pragmatic coding agent running inside the "
             "user's workspace.\nToday is ") +
         date + ". Host: linux/amd64.\nWorkspace: " + workspace + "\n\n" + kRules;
}

class AgentPrompt : public EnvTest {
 protected:
  config::Config cfg() {
    auto c = config::Default();
    c.workspace = workspace;
    return c;
  }
};

TEST_F(AgentPrompt, BareEndsAfterTheRules) {
  store::Session s;
  EXPECT_EQ(systemPrompt(s, cfg(), {}), head(workspace));
}

TEST_F(AgentPrompt, CommandSandboxAddsOneRule) {
  store::Session s;
  struct {
    const char* mode;
    std::string rule;
  } cases[] = {
      {"off", ""},
      {"workspace",
       "- run_command is sandboxed: commands can create, change or delete files only inside "
       "the workspace, the package managers' cache folders and /tmp, which is private to each "
       "command and emptied when it ends; everything else is read-only (\"Read-only file "
       "system\" or \"Permission denied\"), so do not retry such writes. Commands see only "
       "their own processes and end with the call, background processes included. Network "
       "access goes only through an HTTP proxy that the proxy environment variables name "
       "(curl, git, npm and pip use it); other connections fail, and addresses of this "
       "machine or its local link are refused.\n"},
      {"workspace-offline",
       "- run_command is sandboxed: commands can create, change or delete files only inside "
       "the workspace, the package managers' cache folders and /tmp, which is private to each "
       "command and emptied when it ends; everything else is read-only (\"Read-only file "
       "system\" or \"Permission denied\"), so do not retry such writes. Commands see only "
       "their own processes and end with the call, background processes included. There is "
       "no network access: only the command's own loopback interface exists, so every "
       "outside connection fails.\n"},
  };
  for (auto& c : cases) {
    auto conf = cfg();
    conf.command_sandbox = c.mode;
    std::string want = head(workspace);
    // The start ends in two newlines. Inserting at size() - 1 puts the rule between them, where it
    // reads as one more list line; for "off" the rule is empty and nothing changes.
    want.insert(want.size() - 1, c.rule);  // the last rule, before the blank line
    EXPECT_EQ(systemPrompt(s, conf, {}), want) << c.mode;
  }
}

// Custom text and instruction files are trimmed before use. The files come in a fixed order: the
// workspace's AGENTS.md, the one in .velk, then the one in home. A skill is listed by its first
// field with the last one after a colon, or by the first field alone when the last is empty, as
// for x.
TEST_F(AgentPrompt, EverySectionInOrder) {
  dir.write("ws/AGENTS.md", "\n  ws rules  \n");
  dir.write("ws/.velk/AGENTS.md", "hidden rules");
  dir.write("home/AGENTS.md", "home rules\n");
  auto c = cfg();
  c.custom_instructions = "  be brief \n";
  store::Session s;
  s.todos = {{"read", "completed"}, {"write", "pending"}};
  std::vector<tolm::Skill> skills = {{"pdf", "PDF", "Reads PDFs."}, {"x", "X", ""}};
  EXPECT_EQ(systemPrompt(s, c, skills),
            head(workspace) +
                "User custom instructions (follow unless they conflict with safety):\n"
                "be brief\n\n"
                "TOLM skills available through the read_skill server tool:\n"
                "- pdf: Reads PDFs.\n- x\n"
                "Load a skill before doing work that clearly matches it.\n\n"
                "Project instructions (AGENTS.md):\n"
                "# " +
                workspace +
                "/AGENTS.md\nws rules\n\n"
                "# " +
                workspace +
                "/.velk/AGENTS.md\nhidden rules\n\n"
                "# " +
                home +
                "/AGENTS.md\nhome rules\n"
                "\nCurrent todo list:\n- [completed] read\n- [pending] write\n");
}

TEST_F(AgentPrompt, InstructionFilesSkippedWhenUnusable) {
  // Only the first of these three files may appear. The limit of 32768 bytes is inclusive, and an
  // unusable file is left out whole, heading included, instead of being cut.
  dir.write("ws/AGENTS.md", std::string(32768, 'a'));        // exactly the limit: used
  dir.write("ws/.velk/AGENTS.md", std::string(32769, 'b'));  // one byte more: skipped
  dir.write("home/AGENTS.md", " \n\t ");                     // blank: skipped
  EXPECT_EQ(workspaceInstructions(workspace),
            "# " + workspace + "/AGENTS.md\n" + std::string(32768, 'a'));

  dir.mkdir("other/AGENTS.md");  // a folder: skipped
  EXPECT_EQ(workspaceInstructions(dir / "other"), "");
}

TEST_F(AgentPrompt, ProjectInstructionFilesStayInTheWorkspace) {
  // The three files outside the workspace carry the word SECRET, so one search shows whether a
  // case let them through. home has no AGENTS.md here, so the answer holds the project's part
  // alone.
  dir.write("outside/secret", "SECRET-KEY");
  dir.write("outside/AGENTS.md", "SECRET-RULES");
  dir.write("ws/docs/rules.md", "linked rules");
  dir.write("home/config.json", "{\"api_key\": \"SECRET-API\"}");
  struct {
    const char* name;
    std::function<void()> make;  // makes ws/AGENTS.md and ws/.velk
    std::string want;            // the project's part of the answer
    bool logged;                 // whether a skip is logged
  } cases[] = {
      {"link to a file outside", [&] { dir.link(dir / "outside/secret", "ws/AGENTS.md"); }, "",
       true},
      {"relative link climbing out", [&] { dir.link("../outside/secret", "ws/AGENTS.md"); }, "",
       true},
      {"link to the process environment", [&] { dir.link("/proc/self/environ", "ws/AGENTS.md"); },
       "", true},
      {"link to VELK's settings", [&] { dir.link(home + "/config.json", "ws/AGENTS.md"); }, "",
       true},
      {".velk is a link out", [&] { dir.link(dir / "outside", "ws/.velk"); }, "", true},
      {"named pipe", [&] { ASSERT_EQ(::mkfifo((dir / "ws/AGENTS.md").c_str(), 0644), 0); }, "",
       true},
      {"link to a named pipe inside",
       [&] {
         // The link stays inside the workspace, from ws/.velk up to ws/pipe, so a check of the
         // target's place alone would accept it; it has to be refused because the target is a
         // pipe.
         dir.mkdir("ws/.velk");
         ASSERT_EQ(::mkfifo((dir / "ws/pipe").c_str(), 0644), 0);
         dir.link("../pipe", "ws/.velk/AGENTS.md");
       },
       "", true},
      {"link inside the workspace", [&] { dir.link("docs/rules.md", "ws/AGENTS.md"); },
       "# " + workspace + "/AGENTS.md\nlinked rules", false},
      {"missing", [] {}, "", false},
  };
  for (auto& c : cases) {
    std::error_code ec;
    // Clears what the case before made. These calls remove a link itself and not its target, so
    // the files outside stay for later cases, and the error code form lets a missing path pass
    // without an exception.
    std::filesystem::remove(dir / "ws/AGENTS.md", ec);
    std::filesystem::remove_all(dir / "ws/.velk", ec);
    std::filesystem::remove(dir / "ws/pipe", ec);
    c.make();
    ::testing::internal::CaptureStderr();
    // A pipe opened for reading would hold the turn: the answer must come at once.
    auto got = std::async(std::launch::async, [&] { return workspaceInstructions(workspace); });
    ASSERT_EQ(got.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.name;
    std::string text = got.get();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(text, c.want) << c.name;
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << c.name;
    // Checks both ways: a refused file must be logged, while a usable or missing one must not be.
    EXPECT_EQ(err.find("instructions: skipped " + workspace) != std::string::npos, c.logged)
        << c.name << ": " << err;
  }
}

TEST_F(AgentPrompt, HomeAsWorkspaceIsIncludedOnce) {
  // The workspace's own AGENTS.md is VELK's own file here: only the user-wide copy counts.
  dir.write("home/AGENTS.md", "mine");
  EXPECT_EQ(workspaceInstructions(home), "# " + home + "/AGENTS.md\nmine");
}

TEST_F(AgentPrompt, NoWorkspaceReadsOnlyTheHomeFile) {
  dir.write("home/AGENTS.md", "mine");
  EXPECT_EQ(workspaceInstructions(""), "# " + home + "/AGENTS.md\nmine");
}

TEST(AgentThinkingEffort, Levels) {
  struct {
    const char* level;
    const char* want;
  } cases[] = {{"off", ""},        {"", ""},       {"extreme", ""},
               {" High ", "high"}, {"low", "low"}, {"MEDIUM", "medium"},
               {"max", "max"}};
  // The level is trimmed and lower-cased before it is matched. The unknown "extreme" gives an
  // empty effort, just as "off" does, instead of being passed on.
  for (auto& c : cases) EXPECT_EQ(thinkingEffort(c.level), c.want) << c.level;
}

// The lengths run through each kind of ending: one byte left over gives two equals signs, two give
// one, and a full group of three gives none.
TEST(AgentBase64, StandardVectors) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (auto& c : cases) EXPECT_EQ(base64(c.in), c.out) << c.in;
  // The length is passed because the last byte is zero and would end a plain C string. The 24 bits
  // split into 63, 63, 56 and 0, which spell //4A, so bytes above 127 and the slash of the
  // standard alphabet are covered too.
  EXPECT_EQ(base64(std::string("\xff\xfe\x00", 3)), "//4A");
}

store::Message msg(std::string role, std::string content) {
  store::Message m;
  m.id = store::ID();
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

// Cuts each message to its role and first eight bytes, so messages of 40 KB can be compared and
// printed as short strings such as user:u1kkkkkk.
std::vector<std::string> roles(const std::vector<tolm::Message>& ms) {
  std::vector<std::string> r;
  for (const auto& m : ms) r.push_back(m.role + ":" + m.content.substr(0, 8));
  return r;
}

TEST(AgentMessages, ConvertsEveryRoleAndSendsSmallSessionsWhole) {
  store::Session s;
  s.messages.push_back(msg("user", "hi"));
  auto a = msg("assistant", "let me look");
  a.reasoning = "secret thoughts";
  a.tool_calls.push_back({"c1", "read_file", R"({"path":"a"})", "text", "", "done"});
  s.messages.push_back(a);
  auto t = msg("tool", "text");
  t.tool_call_id = "c1";
  t.name = "read_file";
  s.messages.push_back(t);
  s.messages.push_back(msg("system", "ignored role"));

  auto out = apiMessages(s, "PROMPT");
  // The prompt and three of the four stored messages: the stored system message is dropped, so the
  // prompt is the only one with that role.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].role, "system");
  EXPECT_EQ(out[0].content, "PROMPT");
  EXPECT_EQ(out[1].role, "user");
  EXPECT_EQ(out[1].content, "hi");
  EXPECT_TRUE(out[1].images.empty());
  // The exact JSON shows what stays behind: the assistant's reasoning, and the result and status
  // stored with its tool call. The arguments travel as a string holding JSON, hence the escaped
  // quotes.
  EXPECT_EQ(Dump(tolm::MarshalJSON(out[2])),
            R"({"role":"assistant","content":"let me look","tool_calls":[{"id":"c1","type":)"
            R"("function","function":{"name":"read_file","arguments":"{\"path\":\"a\"}"}}]})");
  EXPECT_EQ(Dump(tolm::MarshalJSON(out[3])),
            R"({"role":"tool","content":"text","tool_call_id":"c1","name":"read_file"})");
}

// In the mid-turn case the prompt's 40000 bytes with a2, u2 and t1 come to 120006, and a1 would
// make 160008, over the 150000 allowed. t1 has then lost its request and is dropped too, so the
// history starts at u2.
TEST(AgentMessages, BudgetCutsWholeMessagesAndStartsAtAUser) {
  const std::string k40(40000, 'k');
  // When the last turn alone is too big, its request is kept first and the newest messages fill
  // the rest. In the six-message case the prompt and u1 take 120002, leaving 29998. t2 and a2 use
  // 20004 of that and a1 does not fit. t1 has only two bytes but goes as well, since the call it
  // answers is gone.
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> msgs;
    // The system prompt's size in bytes, which sets the room left for messages. At 150000 - 3 *
    // 40002 = 29994 the total is exactly 150000 and nothing is cut, so the limit itself is
    // allowed.
    size_t prompt;
    std::vector<std::string> want;
  } cases[] = {
      {"fits exactly",
       {{"user", "u1" + k40}, {"assistant", "a1" + k40}, {"user", "u2" + k40}},
       150000 - 3 * 40002,
       {"system:", "user:u1kkkkkk", "assistant:a1kkkkkk", "user:u2kkkkkk"}},
      {"cut mid-turn drops the turn's leftovers",
       {{"user", "u1" + k40},
        {"assistant", "a1" + k40},
        {"tool", "t1" + k40},
        {"user", "u2"},
        {"assistant", "a2" + k40}},
       40000,
       {"system:", "user:u2", "assistant:a2kkkkkk"}},
      {"cut at a user message keeps it",
       {{"assistant", "a0" + k40}, {"user", "u1" + k40}, {"assistant", "a1" + k40}},
       150000 - 2 * 40002,
       {"system:", "user:u1kkkkkk", "assistant:a1kkkkkk"}},
      // The turn alone is over the budget: its request stays, and what fits after it.
      {"no user message after the cut",
       {{"user", "u1" + k40}, {"assistant", "a1" + k40}, {"tool", "t1" + k40}},
       80000,
       {"system:", "user:u1kkkkkk"}},
      {"turn's newest messages follow its request",
       {{"user", "u0"},
        {"user", "u1" + k40},
        {"assistant", "a1" + k40},
        {"tool", "t1"},
        {"assistant", "a2" + k40.substr(20000)},
        {"tool", "t2"}},
       80000,
       {"system:", "user:u1kkkkkk", "assistant:a2kkkkkk", "tool:t2"}},
      {"newest alone too big",
       {{"user", "u1"}, {"user", std::string(150001, 'x')}},
       0,
       {"system:", "user:xxxxxxxx"}},
  };
  for (auto& c : cases) {
    store::Session s;
    for (auto& [role, content] : c.msgs) s.messages.push_back(msg(role, content));
    auto out = apiMessages(s, std::string(c.prompt, 'p'));
    for (auto& m : out)
      if (m.role == "system") m.content.clear();
    EXPECT_EQ(roles(out), c.want) << c.name;
  }
}

class AgentImages : public EnvTest {};

// Unusable uploads are skipped and the rest keep their order. The type is trimmed and lower-cased,
// and one that is no image type becomes image/png. The id in capitals has a file behind it, so its
// form rules it out and not a missing upload.
TEST_F(AgentImages, DataURLsOfUsableUploads) {
  const std::string a = "aaaaaaaaaaaaaaaa", b = "bbbbbbbbbbbbbbbb", e = "eeeeeeeeeeeeeeee";
  dir.write("data/uploads/" + a, "PNG");
  dir.write("data/uploads/" + b, "JPG!");
  dir.write("data/uploads/" + e, "");
  dir.write("data/uploads/AAAAAAAAAAAAAAAA", "caps");
  std::vector<store::Attachment> atts = {
      {a, "a.png", "text/plain", 3},                 // not an image type: sent as png
      {"AAAAAAAAAAAAAAAA", "x", "image/png", 4},     // capitals: not a valid id
      {"cccccccccccccccc", "gone", "image/png", 1},  // no such upload
      {e, "empty", "image/png", 0},
      {b, "b.jpg", " Image/JPEG ", 4},
  };
  EXPECT_EQ(attachmentImages(atts), (std::vector<std::string>{"data:image/png;base64,UE5H",
                                                              "data:image/jpeg;base64,SlBHIQ=="}));
}

TEST_F(AgentImages, UserMessageCarriesItsImages) {
  const std::string a = "0123456789abcdef";
  dir.write("data/uploads/" + a, "img");
  store::Session s;
  auto u = msg("user", "see");
  // The attachment with the id "bad" is left out, and the message still goes with its one usable
  // image.
  u.attachments = {{a, "p.png", "image/png", 3}, {"bad", "q", "image/png", 1}};
  s.messages.push_back(u);
  auto out = apiMessages(s, "P");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].images, std::vector<std::string>{"data:image/png;base64,aW1n"});
}

TEST_F(AgentImages, OversizedUploadIsLeftOut) {
  const std::string big = "1111111111111111", max = "2222222222222222";
  dir.write("data/uploads/" + big, std::string((12 << 20) + 1, 'x'));
  dir.write("data/uploads/" + max, std::string(12 << 20, 'y'));
  // Both records give a size of 0, so the limit is judged by the file itself: 12 MiB is still
  // sent, one byte more is not.
  auto out = attachmentImages({{big, "", "image/png", 0}, {max, "", "image/png", 0}});
  ASSERT_EQ(out.size(), 1u);
  // 12 MiB divides by three, so each three bytes become four characters with no padding: 12582912
  // / 3 * 4 = 16777216.
  EXPECT_EQ(out[0].size(), std::string("data:image/png;base64,").size() + (12 << 20) / 3 * 4);
}

}  // namespace
}  // namespace velk::agent
