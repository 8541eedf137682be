export { ResizeHandle, resolveWorkspacePanelWidth } from './ResizeHandle';
export type { ResizeHandleProps } from './ResizeHandle';
export { Icon } from './Icon';
export { EmptyState } from './EmptyState';
export { Spinner } from './Spinner';
export { PopupMenu, placeInWindow } from './PopupMenu';
export type { PopupMenuItem } from './PopupMenu';
export { useDismiss } from './dismiss';
export { keyHint, isMacPlatform } from './keys';
