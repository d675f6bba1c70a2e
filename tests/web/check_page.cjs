// Opens an exported web page from disk in headless Chromium and reports, as one JSON object on
// standard output, what the live page shows: the videos' durations, the text tracks and their
// cue counts, the images' alt texts, where a transcript time seeks to, whether the page fits a
// 200 % zoom, and the axe-core WCAG 2.1 AA audit in light and dark.
// Usage: node check_page.cjs PAGE.html CHROMIUM NODE_MODULES_DIR
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');

const [page_path, chromium, modules_arg] = process.argv.slice(2);
const modules = path.resolve(modules_arg);
const puppeteer = require(path.join(modules, 'puppeteer-core'));
const axe_source = fs.readFileSync(path.join(modules, 'axe-core', 'axe.min.js'), 'utf8');

async function audit(page) {
    await page.addScriptTag({ content: axe_source });
    return page.evaluate(async () => {
        const result = await window.axe.run(document, {
            runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] },
        });
        return result.violations.map((v) => ({
            id: v.id,
            help: v.help,
            nodes: v.nodes.map((n) => n.html),
        }));
    });
}

async function main() {
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tav-chromium-'));
    const browser = await puppeteer.launch({
        executablePath: chromium,
        headless: true,
        userDataDir: profile,
        args: [
            '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
            '--disable-background-networking', '--disable-component-update', '--disable-sync',
            '--autoplay-policy=no-user-gesture-required',
        ],
    });
    try {
        const page = await browser.newPage();
        await page.setViewport({ width: 1280, height: 900 });
        const requests = [];
        page.on('request', (r) => requests.push(r.url()));
        await page.goto('file://' + path.resolve(page_path), { waitUntil: 'load' });

        const report = await page.evaluate(async () => {
            const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
            const videos = [...document.querySelectorAll('video')];
            for (const video of videos) {
                // Chapters are loaded only when a track is not disabled.
                for (const track of video.textTracks) {
                    if (track.mode === 'disabled') {
                        track.mode = 'hidden';
                    }
                }
            }
            const deadline = Date.now() + 20000;
            const ready = () => videos.every((v) => v.readyState >= 1 &&
                [...v.querySelectorAll('track')].every((t) => t.readyState >= 2));
            while (!ready() && Date.now() < deadline) {
                await wait(100);
            }
            return {
                lang: document.documentElement.lang,
                h1: document.querySelectorAll('h1').length,
                videos: videos.map((v) => ({
                    id: v.id,
                    duration: v.duration,
                    error: v.error ? v.error.code : 0,
                    tracks: [...v.querySelectorAll('track')].map((t) => ({
                        kind: t.kind,
                        srclang: t.srclang,
                        state: t.readyState,
                        cues: t.track.cues ? t.track.cues.length : -1,
                    })),
                })),
                images: [...document.querySelectorAll('img')].map((i) => ({
                    alt: i.getAttribute('alt'),
                    loaded: i.complete && i.naturalWidth > 0,
                })),
                texts: [...document.querySelectorAll('.transcript .text')].map((p) => p.textContent),
                scripts: document.querySelectorAll('script').length,
            };
        });

        // The last transcript time, clicked, seeks its video there (and the video plays on).
        const links = await page.$$('a[data-video]');
        if (links.length > 0) {
            const last = links[links.length - 1];
            const target = await last.evaluate((l) => ({
                video: l.getAttribute('data-video'),
                wanted: parseFloat(l.getAttribute('data-start')),
            }));
            await last.click();
            await new Promise((resolve) => setTimeout(resolve, 300));
            report.seek = await page.evaluate((target) => {
                const video = document.getElementById(target.video);
                return {
                    wanted: target.wanted,
                    at: video.currentTime,
                    focused: document.activeElement === video,
                };
            }, target);
        }

        report.violations_light = await audit(page);
        await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]);
        report.violations_dark = await audit(page);
        report.dark_background = await page.evaluate(
            () => getComputedStyle(document.body).backgroundColor);

        // 200 % zoom of a 1280-pixel window is a 640-pixel one: nothing may scroll sideways.
        await page.setViewport({ width: 640, height: 450 });
        report.fits_at_200 = await page.evaluate(
            () => document.documentElement.scrollWidth <= document.documentElement.clientWidth);
        report.outside_requests = requests.filter((u) => !u.startsWith('file:') &&
            !u.startsWith('data:'));
        process.stdout.write(JSON.stringify(report) + '\n');
    } finally {
        await browser.close();
        fs.rmSync(profile, { recursive: true, force: true });
    }
}

main().catch((e) => {
    process.stderr.write(String(e && e.stack ? e.stack : e) + '\n');
    process.exit(1);
});
