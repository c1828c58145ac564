// story_shims: until the attachment and media scripts of the chat page provide them, the story
// tests give the page the chunked upload and the media preparation it calls, over the same
// back-end commands. Where the page already has them, its own are used.
export async function storyShims(page) {
  await page.evaluate(() => {
    if (typeof uploadChunked !== 'function') {
      window.uploadChunked = async (item, onProgress) => {
        const f = item.file;
        const begun = await shellBridge.invoke('file_upload_begin', {
          name: f.name || 'file', ftype: f.type || '', isImageOnly: !!item.isImage, totalSize: f.size,
        });
        const step = 4 * 1024 * 1024;
        for (let off = 0; off < f.size; off += step) {
          const bytes = new Uint8Array(await f.slice(off, off + step).arrayBuffer());
          let bin = '';
          for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
          await shellBridge.invoke('file_upload_chunk', { fileId: begun.file_id, dataB64: btoa(bin), isLast: off + step >= f.size });
          if (onProgress) onProgress(Math.round(Math.min(f.size, off + step) * 100 / Math.max(1, f.size)));
        }
        return shellBridge.invoke('file_upload_finish', {
          fileId: begun.file_id, name: f.name || 'file', ftype: f.type || '', isImageOnly: !!item.isImage,
          thumbB64: item.thumb || null, albumId: null, albumTotal: null, durationMs: item.dur || 0,
          width: item.w || null, height: item.h || null, isCircle: false,
        });
      };
    }
    if (typeof prepareVideo !== 'function') {
      window.prepareVideo = (id) => shellBridge.invoke('file_media_prepare', { fileId: id })
        .then((r) => shellBridge.assetUrl(r.path));
    }
  });
}

// makeFiles builds files in the page: JPEG photos of the given sizes (a colour each) and, when
// asked, a short WebM video recorded from a canvas. They land in window.__files.
export async function makeFiles(page, photos, withVideo = false) {
  await page.evaluate(async ([sizes, video]) => {
    const colours = ['#c33', '#3c3', '#33c', '#cc3', '#3cc'];
    const files = [];
    for (let i = 0; i < sizes.length; i++) {
      const [w, h] = sizes[i];
      const c = document.createElement('canvas');
      c.width = w;
      c.height = h;
      const ctx = c.getContext('2d');
      ctx.fillStyle = colours[i % colours.length];
      ctx.fillRect(0, 0, w, h);
      const blob = await new Promise((r) => c.toBlob(r, 'image/jpeg', 0.8));
      files.push(new File([blob], `p${i}.jpg`, { type: 'image/jpeg' }));
    }
    if (video) {
      const c = document.createElement('canvas');
      c.width = 320;
      c.height = 240;
      const ctx = c.getContext('2d');
      const stream = c.captureStream(25);
      const rec = new MediaRecorder(stream, { mimeType: 'video/webm' });
      const parts = [];
      rec.ondataavailable = (e) => parts.push(e.data);
      let n = 0;
      const timer = setInterval(() => { ctx.fillStyle = n++ % 2 ? '#222' : '#888'; ctx.fillRect(0, 0, 320, 240); }, 40);
      rec.start();
      await new Promise((r) => setTimeout(r, 2500));
      await new Promise((r) => { rec.onstop = r; rec.stop(); });
      clearInterval(timer);
      files.push(new File(parts, 'v.webm', { type: 'video/webm' }));
    }
    window.__files = files;
  }, [photos, withVideo]);
}

// recordCalls wraps the page's command calls so that a test can see what went out.
export async function recordCalls(page) {
  await page.evaluate(() => {
    window.__calls = [];
    const wrap = (name) => {
      const real = window[name];
      window[name] = function (cmd, args) { window.__calls.push({ cmd, args }); return real(cmd, args); };
    };
    wrap('__invoke');
    wrap('__quiet');
    window.__toasts = [];
    const el = document.getElementById('toast');
    new MutationObserver(() => window.__toasts.push(el.textContent))
      .observe(el, { childList: true, characterData: true, subtree: true });
  });
}
