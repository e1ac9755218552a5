/*
 * Holds the built-in templates and works out which of them a list lacks. The ids stand twice, in
 * builtin_action_ids and in the literals below, and nothing ties the two together at compile time,
 * so both must change as one: an id found only in the literals would fail validate_action unless
 * it were a UUID. The functions share no state, and the lists they return belong to the caller.
 */
#include "domain/actions/builtin_actions.hpp"

#include <algorithm>
#include <set>
#include <string>

namespace velnara::domain {

// A linear search over six short ids. Case counts: "aichat" is not "aiChat".
bool is_builtin_action_id(std::string_view id) {
    return std::find(builtin_action_ids.begin(), builtin_action_ids.end(), id) !=
           builtin_action_ids.end();
}

// Builds the list anew on each call, so a caller may change or filter its copy freely. The
// designated initialisers must follow the member order of ActionTemplate or they do not compile,
// so moving a member there means moving it in all six entries. The order of the entries is also
// the order in which missing_builtin_actions hands them back.
std::vector<ActionTemplate> default_actions() {
    // Every prompt ends with the selection and then its context; the pages
    // fill both placeholders in when they run the action.
    return {
        ActionTemplate{
            .id = "aiExplain",
            .label = "解释",
            .enabled = true,
            .icon = ActionIcon::BookOpenText,
            .prompt_template =
                "请对以下文本提供全面、清晰的解释，说明必要的术语和复杂概念；直接解释常用含义，再简"
                "要说明其他场景。\n\n待解释的文本：\n{{selection}}{{context}}",
            .system_prompt = "你是一位知识渊博的分析师，擅长将复杂信息用通俗易懂的方式解释清楚。回"
                             "答应结构清晰、逻辑严谨。",
            .callback = CallbackBehavior::None,
            .context_mode = ContextMode::SourceApplication,
            .send_immediately = true,
            .is_chat = false,
            .pin = false,
        },
        ActionTemplate{
            .id = "aiTranslate",
            .label = "翻译",
            .enabled = true,
            .icon = ActionIcon::Languages,
            .prompt_template = "请识别源语言并翻译为合适的目标语言；中文通常译为英文，其他语言通常"
                               "译为中文。只输出译文，保留语气、格式、专有名词和代码。\n\n待翻译的"
                               "文本：\n{{selection}}{{context}}",
            .system_prompt = "你是当地的母语者，也是一名专业翻译，追求准确、自然、忠于原文。",
            .callback = CallbackBehavior::ReplaceSelection,
            .context_mode = ContextMode::None,
            .send_immediately = true,
            .is_chat = false,
            .pin = false,
        },
        ActionTemplate{
            .id = "aiSpellCheck",
            .label = "纠错",
            .enabled = true,
            .icon = ActionIcon::SpellCheck,
            .prompt_template =
                "请检查拼写、语法和标点，只修正客观错误并保持原意和格式；列出修改，再给出完整修正文"
                "本；无错误时明确说明。\n\n待检查文本：\n{{selection}}{{context}}",
            .system_prompt = "你是一名严谨细致的编辑和校对专家。",
            .callback = CallbackBehavior::ReplaceSelection,
            .context_mode = ContextMode::None,
            .send_immediately = true,
            .is_chat = false,
            .pin = false,
        },
        ActionTemplate{
            .id = "aiSummary",
            .label = "总结",
            .enabled = true,
            .icon = ActionIcon::ListCollapse,
            .prompt_template = "请直接总结原文，不添加观点或推测，并用尽量少的文字表达核心信息。\n"
                               "\n待总结文本：\n{{selection}}{{context}}",
            .system_prompt = "你是专业的文本分析师和摘要提炼专家。",
            .callback = CallbackBehavior::ReplaceSelection,
            .context_mode = ContextMode::None,
            .send_immediately = true,
            .is_chat = false,
            .pin = false,
        },
        ActionTemplate{
            .id = "aiAsk",
            .label = "问答",
            .enabled = true,
            .icon = ActionIcon::WandSparkles,
            .prompt_template =
                "请将以下划词内容视为一个问题、指令或待处理任务，直接给出准确、清晰、有条理的回答；"
                "不要复述题目，必要时使用 Markdown。\n\n{{selection}}{{context}}",
            .system_prompt =
                "你是一个可靠的 AI "
                "助手。请准确理解用户划选的问题或任务，直接作答，并在信息不足时明确说明。",
            .callback = CallbackBehavior::None,
            .context_mode = ContextMode::None,
            .send_immediately = true,
            .is_chat = true,
            .pin = false,
        },
        ActionTemplate{
            .id = "aiChat",
            .label = "聊天",
            .enabled = true,
            .icon = ActionIcon::MessageCircle,
            .prompt_template = "{{selection}}{{context}}",
            .system_prompt =
                "你是一个全能的 AI 助手。请提供准确、清晰、有条理的回答，必要时使用 Markdown。",
            .callback = CallbackBehavior::None,
            .context_mode = ContextMode::None,
            .send_immediately = false,
            .is_chat = true,
            .pin = false,
        },
    };
}

// Takes the list by value: a caller that still needs the full list passes a copy, one that does
// not can move it in. A list with nothing enabled comes back empty.
std::vector<ActionTemplate> retain_enabled_actions(std::vector<ActionTemplate> actions) {
    std::erase_if(actions, [](const ActionTemplate& a) { return !a.enabled; });
    return actions;
}

// For example, a list holding a disabled aiChat and a custom template gives back the other five,
// aiExplain to aiAsk; an empty list gives all six.
std::vector<ActionTemplate> missing_builtin_actions(const std::vector<ActionTemplate>& loaded) {
    // The views point into the id strings of `loaded`, which outlives this set and is not changed
    // here; otherwise they would dangle. A duplicate id is stored once.
    std::set<std::string_view> present;
    for (const ActionTemplate& a : loaded)
        present.insert(a.id);
    std::vector<ActionTemplate> missing = default_actions();
    std::erase_if(missing, [&](const ActionTemplate& a) { return present.contains(a.id); });
    return missing;
}

}  // namespace velnara::domain
