// The editor area and the detached editor window.
import './editor.css';
import { installCloseFlush, registerSlot } from '../../workbench';
import { DetachedEditor } from './components/DetachedEditor';
import { EditorArea } from './components/EditorArea';

export { useEditorUi } from './state';

registerSlot('editor', EditorArea);
registerSlot('detached:editor', DetachedEditor);
installCloseFlush();

// The keystroke benchmark's bare editor, only on its own address.
if (window.location.hash === '#bench-editor') void import('./bench').then((m) => m.installBareEditor());
