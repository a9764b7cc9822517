// A modal that walks the folders of one connection on its remote server and answers the chosen
// folder (always ending in "/") or null when the user cancels.
import '../zelk/components/zelk-modal.js';

import {elements} from '../zelk/elements.js';

import {toast} from './zelk-page-support.js';

const {div, span, button, nav} = elements;

function withTrailingSlash(path) {
  return `${path.replace(/\/+$/, '')}/`;
}

export function showRemoteFolderPicker(connectionId) {
  return new Promise((resolve) => {
    const modal = document.createElement('zelk-modal');
    modal.title = 'Select Remote Folder';
    let ended = false;
    let current = '/';
    let entries = [];
    let loading = false;
    // Each load owns a number; an answer for a folder left meanwhile is dropped.
    let generation = 0;

    const end = (value) => {
      if (ended) return;
      ended = true;
      modal.remove();
      resolve(value);
    };
    modal.addEventListener('close', () => end(null));

    const render = () => {
      const body = modal.body;
      if (!body) return;
      const hadFocus = body.contains(document.activeElement);
      const segments = current.split('/').filter((s) => s !== '');
      const crumbs = [
        button.type('button')
            .class('folder-picker-crumb')
            .ariaLabel('Root folder')
            .onClick(() => load('/'))('/'),
      ];
      segments.forEach((segment, i) => {
        crumbs.push(span.class('folder-picker-separator').ariaHidden('true')(' / '));
        crumbs.push(
            button.type('button')
                .class('folder-picker-crumb')
                .onClick(() => load(`/${segments.slice(0, i + 1).join('/')}/`))(segment),
        );
      });
      let listing;
      if (loading)
        listing = div.class('folder-picker-status').role('status')('Loading...');
      else if (entries.length === 0)
        listing = div.class('folder-picker-status')('No subfolders');
      else {
        listing = div.class('folder-picker-list')(
            entries.map(
                (entry) =>
                    button.type('button')
                        .class('folder-picker-item')
                        .onClick(() => load(withTrailingSlash(String(entry.full_path ?? ''))))(
                            span.class('folder-picker-icon').ariaHidden('true')('📁'),
                            String(entry.name ?? ''),
                            ),
                ),
        );
      }
      const view = div.class('folder-picker')(
          nav.class('folder-picker-breadcrumbs').ariaLabel('Folder path')(crumbs),
          listing,
          div.class('folder-picker-footer')(
              span.class('folder-picker-current-path mono').title(current)(current),
              div.class('folder-picker-actions')(
                  button.type('button').class('secondary').onClick(() => end(null))('Cancel'),
                  button.type('button').class('primary').onClick(() => end(current))(
                      'Select This Folder'),
                  ),
              ),
      );
      body.replaceChildren(view.build(document));
      // The old buttons are gone; keep keyboard users inside the list they were walking.
      if (hadFocus && !loading) {
        const target = body.querySelector('.folder-picker-item') ?? body.querySelector('.primary');
        target?.focus();
      }
    };

    const load = async (path) => {
      const mine = ++generation;
      current = path;
      loading = true;
      render();
      try {
        const query = `path=${encodeURIComponent(path)}`;
        const response = await fetch(
            `/api/v1/connections/${encodeURIComponent(connectionId)}/browse?${query}`,
        );
        if (!response.ok) throw new Error(`HTTP ${response.status}`);
        const answer = (await response.json()) ?? {};
        if (mine !== generation) return;
        entries = Array.isArray(answer.entries) ? answer.entries : [];
      } catch (error) {
        if (mine !== generation) return;
        entries = [];
        console.error('Failed to load remote folder:', error);
        toast(`Failed to load remote folder: ${error.message}`, 'error');
      }
      loading = false;
      if (!ended) render();
    };

    document.body.append(modal);
    load('/');
  });
}
