// Benchmarks of the file browser in Chromium on the real client's page: scrolling a 10,000-entry
// folder to its end beside the 100 page requests alone, the longest main-thread task, one render
// of all 10,000 entries in list and in grid view, and the Markdown rendering of 50,000 characters.
// Run: node bench/web/files-bench.mjs (after building zelkon-client).
import { performance } from 'node:perf_hooks';
import { renderMarkdown } from '../../web/shared/components/previews/markdown.js';
import { launchBrowser, openPage, startClient } from '../../tests/web/support/harness.mjs';

const ENTRIES = 10000;

function markdownFigures() {
  const inputs = {
    'prose with lists and emphasis': '# Title\n\nSome *words* and **bold** text with `code`.\n\n- one\n- two\n\n'.repeat(700),
    'blank lines only': '\n'.repeat(50000),
    'one long list': '- item\n'.repeat(7142),
    'unclosed marks': `*${'a '.repeat(25000)}`,
    'list markers and blanks': '- \n \n'.repeat(12500),
  };
  for (const [name, text] of Object.entries(inputs)) {
    const source = text.slice(0, 50000);
    renderMarkdown(source);
    const start = performance.now();
    for (let i = 0; i < 5; i += 1) renderMarkdown(source);
    console.log(`markdown ${name}: ${((performance.now() - start) / 5).toFixed(1)} ms`);
  }
}

async function browserFigures() {
  const client = await startClient();
  const browser = await launchBrowser();
  try {
    const { page } = await openPage(browser, `${client.origin}/`, { viewport: { width: 1280, height: 900 } });
    const figures = await page.evaluate(async (count) => {
      const { ZelkFileBrowserBase } = await import('/static/shared/components/zelk-file-browser-base.js');
      const entries = Array.from({ length: count }, (_, i) => ({
        name: `file-${String(i).padStart(5, '0')}.txt`, entry_type: 2, size: i, content_type: 'text/plain',
        created_at: 1760000000000 + i, updated_at: 1760000000000 + i, effective_permissions: 'crudlify',
      }));
      const page = (limit, offset) => Promise.resolve({ entries: entries.slice(offset, offset + limit), total: count });
      class Bench extends ZelkFileBrowserBase {
        browse(path, limit, offset) { return page(limit, offset); }
        fileUrl(path) { return `/x${path}`; }
        openNewTab() {}
      }
      customElements.define('bench-file-browser', Bench);
      let longest = 0;
      new PerformanceObserver((list) => {
        for (const entry of list.getEntries()) longest = Math.max(longest, entry.duration);
      }).observe({ type: 'longtask', buffered: false });

      // The page requests alone.
      let start = performance.now();
      for (let offset = 0; offset < count; offset += 100) await page(100, offset);
      const requestsAlone = performance.now() - start;

      document.body.style.height = '900px';
      const element = document.createElement('bench-file-browser');
      element.style.height = '900px';
      document.body.replaceChildren(element);
      await new Promise((done) => setTimeout(done, 50));
      element._openTab({ name: 'bench', path: '/' });
      const listing = () => element.querySelector('.tab-content:not(.hidden) .tab-listing');
      const tab = element._activeTab();
      start = performance.now();
      while (tab.entries.length < count) {
        await new Promise((done) => requestAnimationFrame(done));
        const list = listing();
        if (!list) continue;
        list.scrollTop = list.scrollHeight;
        list.dispatchEvent(new Event('scroll'));
        await new Promise((done) => setTimeout(done, 0));
      }
      const scrollToEnd = performance.now() - start;

      const renderOnce = (mode) => {
        tab.view_mode = mode;
        const t0 = performance.now();
        element._updateTabContent(tab.id);
        listing().getBoundingClientRect();
        return performance.now() - t0;
      };
      const list = renderOnce('list');
      const grid = renderOnce('grid');
      return { requestsAlone, scrollToEnd, longest, list, grid, rows: element.querySelectorAll('.file-entry').length };
    }, ENTRIES);
    console.log(`scroll to the end of ${ENTRIES}: ${figures.scrollToEnd.toFixed(0)} ms; the 100 requests alone: `
      + `${figures.requestsAlone.toFixed(1)} ms`);
    console.log(`longest main-thread task: ${figures.longest.toFixed(0)} ms`);
    console.log(`one render of ${figures.rows} entries: list ${figures.list.toFixed(0)} ms, grid ${figures.grid.toFixed(0)} ms`);
  } finally {
    await browser.close();
    await client.stop();
  }
}

markdownFigures();
await browserFigures();
