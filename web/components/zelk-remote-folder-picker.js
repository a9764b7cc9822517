// A modal that walks the folders of one connection on its remote server and answers the chosen
// folder (always ending in "/") or null when the user cancels.
import '../zelk/components/zelk-modal.js';

import {elements} from '../zelk/elements.js';

import {failureOf} from './zelk-page-support.js';

const {div, span, button, nav, svg, path: svgPath} = elements;

// A folder drawn as an SVG outline: an emoji draws blank where no emoji font is installed.
function folderIcon() {
  return svg.class('folder-picker-icon')
      .viewBox('0 0 16 16')
      .width(16)
      .height(16)
      .ariaHidden('true')
      .focusable('false')(
          svgPath.d('M1.5 3.5h4.5l1.5 1.5h7v8.5h-13z')
              .fill('none')
              .stroke('currentColor')
              .strokeWidth('1.25')
              .strokeLinejoin('round')(),
      );
}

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
    // Why the folder shown could not be listed, or null; while it is set the folder cannot be
    // chosen, since nothing says it exists.
    let failure = null;
    // Whether the focus was inside the picker when it last drew itself: the loading view that
    // replaced the list took the focused button away, and the list that follows gets it back.
    let keepFocus = false;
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
      const active = document.activeElement;
      keepFocus = keepFocus || body.contains(active);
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
      else if (failure !== null)
        listing = div.class('folder-picker-status folder-picker-error').role('alert')(
            `Failed to load remote folder: ${failure}`);
      else if (entries.length === 0)
        listing = div.class('folder-picker-status')('No subfolders');
      else {
        listing = div.class('folder-picker-list')(
            entries.map(
                (entry) =>
                    button.type('button')
                        .class('folder-picker-item')
                        .onClick(() => load(withTrailingSlash(String(entry.full_path ?? ''))))(
                            folderIcon(),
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
                  button.type('button')
                      .class('primary')
                      .disabled(loading || failure !== null)
                      .onClick(() => end(current))('Select This Folder'),
                  ),
              ),
      );
      body.replaceChildren(view.build(document));
      // The old buttons are gone; keep keyboard users inside the list they were walking (or on
      // the path, when the folder could not be listed or has no subfolders).
      if (keepFocus && !loading) {
        keepFocus = false;
        const target = body.querySelector('.folder-picker-item') ??
            body.querySelector('.folder-picker-crumb:last-of-type');
        target?.focus();
      } else if (keepFocus && loading) {
        // Until the list is there, the dialog itself holds the focus rather than the page.
        body.setAttribute('tabindex', '-1');
        body.focus({preventScroll: true});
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
        if (!response.ok) throw new Error(await failureOf(response));
        const answer = (await response.json()) ?? {};
        if (mine !== generation) return;
        entries = Array.isArray(answer.entries) ? answer.entries : [];
        failure = null;
      } catch (error) {
        if (mine !== generation) return;
        entries = [];
        failure = error.message || String(error);
        console.error('Failed to load remote folder:', error);
      }
      loading = false;
      if (!ended) render();
    };

    document.body.append(modal);
    load('/');
  });
}
