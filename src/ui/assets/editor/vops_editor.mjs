// The editor glue the workspace script mounts over each file's textarea: CodeMirror around the
// text, with every change copied back into the textarea as if typed there, so forms and draft
// tracking never need to know the editor exists. esbuild bundles this file, CodeMirror
// included, into codemirror.js.
import { basicSetup } from "codemirror";
import { EditorState, Compartment } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { HighlightStyle, syntaxHighlighting } from "@codemirror/language";
import { javascript } from "@codemirror/lang-javascript";
import { tags } from "@lezer/highlight";

const palette = HighlightStyle.define([
  { tag: tags.keyword, color: "var(--bv-icon-violet)" },
  { tag: [tags.string, tags.regexp], color: "var(--bv-success)" },
  { tag: [tags.typeName, tags.className], color: "var(--bv-info)" },
  { tag: [tags.number, tags.bool, tags.null], color: "var(--bv-icon-rose)" },
  { tag: tags.comment, color: "var(--bv-text-dim)", fontStyle: "italic" },
  { tag: [tags.function(tags.variableName), tags.function(tags.propertyName)],
    color: "var(--bv-icon-indigo)" },
]);

const look = EditorView.theme({
  "&": { height: "100%", backgroundColor: "var(--bv-bg)", color: "var(--bv-text)" },
  ".cm-content": { caretColor: "var(--bv-text)", padding: "18px 0" },
  ".cm-cursor, .cm-dropCursor": { borderLeftColor: "var(--bv-text)" },
  ".cm-scroller": { fontFamily: "var(--bv-font-mono)", fontSize: "13px" },
  ".cm-gutters": { backgroundColor: "var(--bv-bg)", color: "var(--bv-text-muted)", border: "none" },
  ".cm-activeLine": { backgroundColor: "var(--bv-surface)" },
  ".cm-tooltip": { backgroundColor: "var(--bv-surface-hi)", border: "1px solid var(--bv-border)" },
  "&.cm-focused .cm-selectionBackground, .cm-selectionBackground, ::selection":
    { backgroundColor: "var(--bv-accent-bg)" },
});

// .js .jsx .ts .tsx, with an optional c or m before the letters (.mjs, .cts, …).
function language(path) {
  const match = /\.[cm]?(jsx?|tsx?)$/i.exec(path || "");
  if (!match) return [];
  const letters = match[1].toLowerCase();
  return [javascript({ typescript: letters.startsWith("ts"), jsx: letters.endsWith("x") })];
}

function mount(textarea, host) {
  const readOnly = new Compartment();
  const label = textarea.getAttribute("aria-label");
  const view = new EditorView({
    parent: host,
    state: EditorState.create({
      doc: textarea.value,
      extensions: [
        basicSetup,
        EditorView.lineWrapping,
        syntaxHighlighting(palette),
        language(textarea.dataset.path),
        readOnly.of([EditorState.readOnly.of(false), EditorView.editable.of(true)]),
        label === null ? [] : EditorView.contentAttributes.of({ "aria-label": label }),
        look,
        EditorView.updateListener.of((update) => {
          if (!update.docChanged) return;
          textarea.value = update.state.doc.toString();
          textarea.dispatchEvent(new Event("input", { bubbles: true }));
        }),
      ],
    }),
  });
  textarea.hidden = true;
  return {
    focus() {
      view.requestMeasure();
      view.focus();
    },
    set(text) {
      view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: text } });
    },
    lock(flag) {
      view.dispatch({ effects: readOnly.reconfigure([
        EditorState.readOnly.of(Boolean(flag)), EditorView.editable.of(!flag)]) });
    },
    destroy() {
      view.destroy();
      textarea.hidden = false;
    },
  };
}

window.VopsEditor = { mount };
