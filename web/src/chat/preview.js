import { newModelProfile } from "../panels/index.js";
import { DEFAULT_SHORTCUT } from "../shared/index.js";

// The sample shown when the page is opened outside the desktop shell.
export function loadPreviewState(store, now = Date.now()) {
  const model = { ...newModelProfile(crypto.randomUUID()), name: "Nova 3.5", model: "nova-3.5", hasCredential: true };
  const settings = {
    version: 2,
    theme: "light",
    capture: {
      shortcut: DEFAULT_SHORTCUT,
      automaticCapture: false,
      clipboardFallback: true,
      clipboardFallbackWithoutPreservation: false,
      clipboardReplacement: false,
      privateMode: false,
      maxSelectionCharacters: 18000,
      applicationDenylist: [],
    },
    models: [model],
    actions: [
      {
        id: "aiExplain",
        label: "解释",
        enabled: true,
        icon: "book-open-text",
        promptTemplate: "请解释以下文本：\n{{selection}}{{context}}",
        systemPrompt: "你是一位擅长清晰解释复杂概念的助手。",
        callback: "none",
        contextMode: "sourceApplication",
        sendImmediately: true,
        isChat: false,
        pin: false,
      },
    ],
  };
  const answer =
    "零信任架构的核心原则是 **从不默认信任，始终验证**。每次访问都需要根据身份、设备状态和环境风险动态授权，并把权限控制在完成当前任务所需的最小范围内。";
  const text = (value) => [{ type: "text", text: value }];
  const userId = crypto.randomUUID();
  const assistantId = crypto.randomUUID();
  const chosenId = crypto.randomUUID();
  const session = {
    id: crypto.randomUUID(),
    title: "零信任架构",
    modelProfileId: model.id,
    messages: [
      {
        id: userId,
        role: "user",
        content: text("零信任架构是什么意思？"),
        displayContent: null,
        hidden: false,
        modelName: null,
        createdAtMs: now - 1000,
      },
      {
        id: assistantId,
        role: "assistant",
        content: text(answer),
        displayContent: null,
        hidden: false,
        modelName: "Nova 3.5",
        createdAtMs: now,
      },
    ],
    variants: [
      {
        id: crypto.randomUUID(),
        messageId: assistantId,
        content: text("零信任强调持续验证、最小权限和动态授权，不因网络位置而默认可信。"),
        reasoning: "压缩为一句可快速扫描的结论。",
        createdAtMs: now - 200,
      },
      {
        id: chosenId,
        messageId: assistantId,
        content: text(answer),
        reasoning: "先给出核心定义，再补充访问控制的关键条件。",
        createdAtMs: now,
      },
    ],
    selectedVariantId: chosenId,
    selectionContext: null,
    sourceApplication: { executable: null, displayName: "Notepad", windowTitle: null },
    isPrivate: false,
    createdAtMs: now - 1000,
    updatedAtMs: now,
  };
  store.dispatch({ type: "settingsChanged", settings });
  store.dispatch({ type: "load", session });
}
