// The assistant side panel switches between the registered panels by `activePanel`.
import { afterAll, describe, expect, it } from 'vitest';
import { act, useEffect, type ComponentType } from 'react';
import { createRoot } from 'react-dom/client';
import { registerSidePanel } from '../registry';
import { useAppStore } from '../workspace';
import { SidePanelHost } from './SidePanel';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const mounts = { chat: 0, core: 0 };
const unmounts = { chat: 0, core: 0 };
function counted(name: 'chat' | 'core'): ComponentType {
  return function Counted() {
    useEffect(() => {
      mounts[name]++;
      return () => void unmounts[name]++;
    }, []);
    return <div className={`panel-${name}`}>{name}</div>;
  };
}

let releaseCore: (c: ComponentType) => void = () => undefined;
registerSidePanel('chat', async () => counted('chat'), { keepMounted: true });
registerSidePanel('core', () => new Promise<ComponentType>((r) => (releaseCore = r)));

const host = document.createElement('div');
document.body.appendChild(host);
const root = createRoot(host);
afterAll(() => act(() => root.unmount()));

const settle = () => act(() => new Promise((r) => setTimeout(r, 10)));
const page = (id: string) => host.querySelector<HTMLElement>(`.side-panel__page[data-panel="${id}"]`);
const show = async (panel: string) => {
  act(() => useAppStore.getState().setActivePanel(panel));
  await settle();
};

describe('the side panel', () => {
  it('loads a panel the first time it is shown, with the pulsing mark meanwhile, and keeps the chat mounted behind it', async () => {
    useAppStore.setState({ activePanel: 'chat' });
    act(() => root.render(<SidePanelHost />));
    expect(page('chat')?.querySelector('.side-panel__glyph')?.textContent).toBe('⬡');
    await settle();
    expect(page('chat')?.textContent).toBe('chat');
    expect(page('chat')?.hidden).toBe(false);

    await show('core');
    expect(page('core')?.querySelector('.side-panel__glyph')?.textContent).toBe('⬡');
    expect(page('chat')?.hidden).toBe(true);
    expect(page('chat')?.textContent).toBe('chat');
    releaseCore(counted('core'));
    await settle();
    expect(page('core')?.textContent).toBe('core');

    await show('chat');
    expect(page('chat')?.hidden).toBe(false);
    expect(page('core')).toBeNull();
    expect({ mounts, unmounts }).toEqual({ mounts: { chat: 1, core: 1 }, unmounts: { chat: 0, core: 1 } });
  });

  it('shows the chat for "facet" and for a panel nobody registered', async () => {
    for (const name of ['facet', 'gamma', 'prism']) {
      await show(name);
      expect(page('chat')?.hidden, name).toBe(false);
      expect(host.querySelectorAll('.side-panel__page:not([hidden])').length, name).toBe(1);
    }
    expect(mounts.chat).toBe(1);
  });

  it('draws a panel registered after the host was drawn', async () => {
    act(() => registerSidePanel('audio', async () => () => <div>audio</div>));
    await show('audio');
    expect(page('audio')?.textContent).toBe('audio');
  });
});
