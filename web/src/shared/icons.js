// The icons the pages use, drawn from lucide's icon data as inline SVG.
import {
  createElement,
  Archive,
  ArrowDown,
  BookOpenText,
  Bot,
  Check,
  ChevronDown,
  CircleStop,
  Clipboard,
  Copy,
  Download,
  Eraser,
  FileText,
  History,
  Keyboard,
  Languages,
  ListCollapse,
  Maximize2,
  MessageCircle,
  Minimize2,
  Paperclip,
  Pencil,
  Pin,
  Plus,
  RefreshCw,
  Save,
  Search,
  Send,
  Settings,
  ShieldCheck,
  SpellCheck,
  Trash2,
  WandSparkles,
  X,
} from "lucide";

export const ICONS = Object.freeze({
  archive: Archive,
  "arrow-down": ArrowDown,
  "book-open-text": BookOpenText,
  bot: Bot,
  check: Check,
  "chevron-down": ChevronDown,
  "circle-stop": CircleStop,
  clipboard: Clipboard,
  copy: Copy,
  download: Download,
  eraser: Eraser,
  "file-text": FileText,
  history: History,
  keyboard: Keyboard,
  languages: Languages,
  "list-collapse": ListCollapse,
  "maximize-2": Maximize2,
  "message-circle": MessageCircle,
  "minimize-2": Minimize2,
  paperclip: Paperclip,
  pencil: Pencil,
  pin: Pin,
  plus: Plus,
  "refresh-cw": RefreshCw,
  save: Save,
  search: Search,
  send: Send,
  settings: Settings,
  "shield-check": ShieldCheck,
  "spell-check": SpellCheck,
  "trash-2": Trash2,
  "wand-sparkles": WandSparkles,
  x: X,
});

const SVG_NAMESPACE = "http://www.w3.org/2000/svg";
const ICON_ATTRIBUTES = Object.freeze({ width: "18", height: "18", "stroke-width": "1.8" });

// Replaces every [data-lucide] element under root by its icon. Names come from
// the pages and from stored actions; one outside the registry is left as it is.
export function renderIcons(root = document) {
  for (const element of Array.from(root.querySelectorAll("[data-lucide]"))) {
    const name = element.getAttribute("data-lucide");
    // An icon already drawn keeps its name; drawing it again would change nothing.
    if (element.namespaceURI === SVG_NAMESPACE || !Object.hasOwn(ICONS, name)) continue;
    const classes = [...new Set(["lucide", `lucide-${name}`, ...element.classList])].join(" ");
    const svg = createElement(ICONS[name], {
      ...ICON_ATTRIBUTES,
      "data-lucide": name,
      "aria-hidden": "true",
      class: classes,
    });
    element.replaceWith(svg);
  }
}
