/*
 * Fixes the content and order of the six built-in actions and tests the two list operations that
 * work with them. The content tests compare the records with a table of flags, text sizes and
 * chosen exact texts, and also pass each through validation. The list tests cover finding the
 * built-ins absent from a loaded list and dropping disabled actions. Order matters throughout,
 * because the tests reach single actions by index.
 */
#include <gtest/gtest.h>

#include <string>

#include "domain/actions/action_validation.hpp"
#include "domain/actions/builtin_actions.hpp"
#include "text/text_rules.hpp"

namespace velnara::domain {
namespace {

// Reduces a list to its ids in the same order, so a failed comparison shows short names instead of
// whole templates.
std::vector<std::string> ids_of(const std::vector<ActionTemplate>& actions) {
    std::vector<std::string> ids;
    for (const ActionTemplate& a : actions)
        ids.push_back(a.id);
    return ids;
}

TEST(BuiltinActions, CompactChatActionIsExact) {
    const std::vector<ActionTemplate> actions = default_actions();
    // A fatal check, because the next lines index element 5 and must not run on a shorter list.
    ASSERT_EQ(actions.size(), 6u);
    json::Writer w;
    serialize_action_template(actions[5], w);
    EXPECT_EQ(
        w.text(),
        R"({"id":"aiChat","label":"聊天","enabled":true,"icon":"message-circle",)"
        R"("promptTemplate":"{{selection}}{{context}}",)"
        R"("systemPrompt":"你是一个全能的 AI 助手。请提供准确、清晰、有条理的回答，必要时使用 Markdown。",)"
        R"("callback":"none","contextMode":"none","sendImmediately":false,"isChat":true,"pin":false})");
}

TEST(BuiltinActions, SixInOrderWithTheirTextsAndFlags) {
    // One row per built-in, in list order. Sizes are held both as code points and as UTF-8 bytes:
    // the chat system prompt has 32 three-byte characters and 13 ASCII ones, giving 45 characters
    // and 109 bytes. Changing a prompt's text means updating both numbers.
    struct Expected {
        std::string_view id, label;
        ActionIcon icon;
        CallbackBehavior callback;
        ContextMode context;
        bool send_immediately, is_chat;
        std::size_t prompt_chars, prompt_bytes, system_chars, system_bytes;
    };
    using enum ActionIcon;
    const Expected expected[] = {
        {"aiExplain", "解释", BookOpenText, CallbackBehavior::None, ContextMode::SourceApplication,
         true, false, 83, 195, 46, 138},
        {"aiTranslate", "翻译", Languages, CallbackBehavior::ReplaceSelection, ContextMode::None,
         true, false, 94, 228, 31, 93},
        {"aiSpellCheck", "纠错", SpellCheck, CallbackBehavior::ReplaceSelection, ContextMode::None,
         true, false, 85, 201, 17, 51},
        {"aiSummary", "总结", ListCollapse, CallbackBehavior::ReplaceSelection, ContextMode::None,
         true, false, 65, 141, 18, 54},
        {"aiAsk", "问答", WandSparkles, CallbackBehavior::None, ContextMode::None, true, true, 89,
         197, 47, 133},
        {"aiChat", "聊天", MessageCircle, CallbackBehavior::None, ContextMode::None, false, true,
         24, 24, 45, 109},
    };
    const std::vector<ActionTemplate> actions = default_actions();
    // Stops the test on a size mismatch, since the loop uses one index for both lists.
    ASSERT_EQ(actions.size(), std::size(expected));
    for (std::size_t i = 0; i < actions.size(); ++i) {
        const ActionTemplate& a = actions[i];
        const Expected& e = expected[i];
        // Adds the action's id to any failure below, which would otherwise not tell which row was
        // wrong.
        SCOPED_TRACE(a.id);
        EXPECT_EQ(a.id, e.id);
        // Keeps the separate id list in step with the templates, position by position.
        EXPECT_EQ(a.id, builtin_action_ids[i]);
        EXPECT_EQ(a.label, e.label);
        EXPECT_TRUE(a.enabled);
        EXPECT_EQ(a.icon, e.icon);
        EXPECT_EQ(a.callback, e.callback);
        EXPECT_EQ(a.context_mode, e.context);
        EXPECT_EQ(a.send_immediately, e.send_immediately);
        EXPECT_EQ(a.is_chat, e.is_chat);
        EXPECT_FALSE(a.pin);
        // Character and byte counts catch a changed character anywhere in a prompt.
        EXPECT_EQ(text::count_code_points(a.prompt_template), e.prompt_chars);
        EXPECT_EQ(a.prompt_template.size(), e.prompt_bytes);
        EXPECT_EQ(text::count_code_points(a.system_prompt), e.system_chars);
        EXPECT_EQ(a.system_prompt.size(), e.system_bytes);
        EXPECT_TRUE(a.prompt_template.ends_with("{{selection}}{{context}}"));
        // Cuts off the closing "{{selection}}{{context}}", which is 13 + 11 = 24 bytes. The rest
        // must hold no braces, so these two are the prompt's only placeholders.
        const std::string_view head =
            std::string_view(a.prompt_template).substr(0, a.prompt_template.size() - 24);
        EXPECT_EQ(head.find_first_of("{}"), std::string_view::npos);
        EXPECT_EQ(a.prompt_template.find('\r'), std::string::npos);
        // The streamed message is evaluated only when the check fails, so error() is not called on
        // a successful result.
        EXPECT_TRUE(validate_action(a)) << validate_action(a).error().text();
    }
    EXPECT_TRUE(actions[0].prompt_template.starts_with("请对以下文本提供全面、清晰的解释，"));
    EXPECT_TRUE(actions[0].prompt_template.ends_with(
        "再简要说明其他场景。\n\n待解释的文本：\n{{selection}}{{context}}"));
    // This prompt and its system prompt are compared in full; the first action is compared only at
    // its beginning and end.
    EXPECT_EQ(actions[4].prompt_template,
              "请将以下划词内容视为一个问题、指令或待处理任务，直接给出准确、清晰、有条理的回答；不"
              "要复述题目，"
              "必要时使用 Markdown。\n\n{{selection}}{{context}}");
    EXPECT_EQ(actions[4].system_prompt,
              "你是一个可靠的 AI "
              "助手。请准确理解用户划选的问题或任务，直接作答，并在信息不足时明确说明。");
}

TEST(BuiltinActions, MissingBuiltinsComeBackInBuiltInOrder) {
    const std::vector<std::string> all(builtin_action_ids.begin(), builtin_action_ids.end());
    EXPECT_TRUE(missing_builtin_actions(default_actions()).empty());
    EXPECT_EQ(missing_builtin_actions({}), default_actions());

    // A disabled built-in still counts as present. Otherwise an action the user had switched off
    // would be added again.
    ActionTemplate chat = default_actions()[5];
    chat.enabled = false;
    EXPECT_EQ(ids_of(missing_builtin_actions({chat})),
              (std::vector<std::string>{"aiExplain", "aiTranslate", "aiSpellCheck", "aiSummary",
                                        "aiAsk"}));

    // A stored template with a built-in id suppresses the built-in, whatever it holds.
    ActionTemplate custom{
        .id = "aiChat", .label = "mine", .prompt_template = "x", .system_prompt = ""};
    ActionTemplate user{.id = "67e55044-10b1-426f-9247-bb680e5fe0c8",
                        .label = "u",
                        .prompt_template = "p",
                        .system_prompt = ""};
    // Ids are compared with case, so this entry does not stand in for aiExplain, which stays in
    // the expected result.
    ActionTemplate cased{
        .id = "AIEXPLAIN", .label = "c", .prompt_template = "p", .system_prompt = ""};
    // The loaded order differs from the built-in order on purpose: the result must follow the
    // built-in one.
    const std::vector<ActionTemplate> loaded{user, custom, cased};
    EXPECT_EQ(ids_of(missing_builtin_actions(loaded)),
              (std::vector<std::string>{"aiExplain", "aiTranslate", "aiSpellCheck", "aiSummary",
                                        "aiAsk"}));
    EXPECT_EQ(loaded[1].label, "mine");
}

TEST(BuiltinActions, RetainEnabledKeepsOrder) {
    std::vector<ActionTemplate> actions = default_actions();
    // Indexes 1 and 4 are aiTranslate and aiAsk, so the gaps fall inside the list and the
    // remaining four must close up in order.
    actions[1].enabled = false;
    actions[4].enabled = false;
    EXPECT_EQ(ids_of(retain_enabled_actions(actions)),
              (std::vector<std::string>{"aiExplain", "aiSpellCheck", "aiSummary", "aiChat"}));
    for (ActionTemplate& a : actions)
        a.enabled = false;
    // With everything disabled the result is an empty list; no built-in is kept as a fallback.
    EXPECT_TRUE(retain_enabled_actions(actions).empty());
}

}  // namespace
}  // namespace velnara::domain
