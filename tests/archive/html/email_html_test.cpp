/*
 * Pins down the exact output of the e-mail HTML pipeline, mostly through tables of input and
 * expected result. sanitize_email_html takes the mail's HTML, a map from content ids to local URLs
 * and a flag for remote images, and returns the rewritten HTML with a count of remote loads held
 * back. Remote hosts are judged by rules that safe_remote_image_url is also tested on directly,
 * and quote folding is tested both alone and as the last stage of sanitising. wrap_email_document
 * then puts a finished fragment into a themed page. Expected strings are compared byte for byte,
 * so attribute order and escaping are part of the contract.
 */
#include <gtest/gtest.h>

#include "archive/email_html.h"
#include "archive/url_host.h"
#include "support/hostile_images.h"

namespace brevant::archive {
namespace {

// Returns the HTML alone for tests that ignore the count. The last two parameters are in the
// reverse order of sanitize_email_html, so that callers can leave out the map.
std::string clean(std::string_view html, bool allow_remote = false,
                  const std::map<std::string, std::string>& cids = {}) {
  return sanitize_email_html(html, cids, allow_remote).html;
}

// The output is serialised from a parsed tree, not cut out of the input. That is why a table gains
// its tbody, a bare open becomes open="", an unclosed b gets its end tag and loose < and & come
// out escaped. Some elements go together with their content, such as script, style and iframe;
// others, such as svg and noscript, go while permitted children stay.
TEST(SanitizeEmailHtml, HostileInputs) {
  // Link schemes are judged after entities are decoded and as a browser reads them: java&#9;script
  // loses its tab and counts as javascript, and &colon; is a colon. A refused link keeps its a
  // element without href, and rel is replaced by the fixed value even if the mail set one. In the
  // noscript case the closing tag lies inside a title value, so it ends nothing and the img after
  // it never becomes an element.
  struct Case {
    std::string input, expected;
  } cases[] = {
      {"<p>hi<script>alert(1)</script></p>", "<p>hi</p>"},
      {"<style>p{color:red}</style><p>x</p>", "<p>x</p>"},
      {R"~(<p onclick="evil()" title="t">x</p>)~", "<p>x</p>"},
      {R"~(<a href="javascript:alert(1)">x</a>)~", R"~(<a rel="noopener noreferrer">x</a>)~"},
      {R"~(<a href="java&#9;script:alert(1)">x</a>)~", R"~(<a rel="noopener noreferrer">x</a>)~"},
      {R"~(<a href="jav&#x0A;ascript:alert(1)">x</a>)~", R"~(<a rel="noopener noreferrer">x</a>)~"},
      {R"~(<a href=" &#1;JaVaScRiPt:alert(1)">x</a>)~", R"~(<a rel="noopener noreferrer">x</a>)~"},
      {R"~(<a href="javascript&colon;alert(1)">x</a>)~", R"~(<a rel="noopener noreferrer">x</a>)~"},
      {R"~(<a href="data:text/html,<script>1</script>">x</a>)~", R"~(<a rel="noopener noreferrer">x</a>)~"},
      {R"~(<a href="vbscript:x" rel="opener">x</a>)~", R"~(<a rel="noopener noreferrer">x</a>)~"},
      {R"~(<a href="https://example.com/?a=1&amp;b=2" title='say "hi"'>x</a>)~",
       R"~(<a href="https://example.com/?a=1&amp;b=2" title="say &quot;hi&quot;" rel="noopener noreferrer">x</a>)~"},
      {R"~(<a href="mailto:me@example.com">m</a><a href="/local/part">r</a>)~",
       R"~(<a href="mailto:me@example.com" rel="noopener noreferrer">m</a><a href="/local/part" rel="noopener noreferrer">r</a>)~"},
      {R"~(<svg><script>alert(1)</script><a href="javascript:1">s</a></svg>)~", R"~(<a rel="noopener noreferrer">s</a>)~"},
      {R"~(<svg onload="alert(1)"><circle r="1"/></svg>ok)~", "ok"},
      {R"~(<div style="width: expression(alert(1))">x</div>)~", "<div>x</div>"},
      {R"~(<iframe src="https://evil.example/"></iframe><form action="/x"><input name="q"></form>)~", ""},
      {"<!-- secret --><p>a</p><?php x ?>", "<p>a</p>"},
      {R"~(<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>)~", "<table></table>"},
      {R"~(<noscript><p title="</noscript><img src=x onerror=alert(1)>">)~", "<p></p>"},
      {"<p>1 < 2 & 3 > 2</p>", "<p>1 &lt; 2 &amp; 3 &gt; 2</p>"},
      {R"~(<table bgcolor="#fff" onmouseover="x"><tr><td colspan="2" style="x">c</td></tr></table>)~",
       R"~(<table bgcolor="#fff"><tbody><tr><td colspan="2">c</td></tr></tbody></table>)~"},
      {"<details open><summary>s</summary>d</details>", R"~(<details open=""><summary>s</summary>d</details>)~"},
      {"<p>unclosed <b>bold", "<p>unclosed <b>bold</b></p>"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean(c.input), c.expected) << c.input;
}

TEST(SanitizeEmailHtml, ImageSources) {
  // The key is the bare content id. The cases reach it from an escaped, bracketed or space-padded
  // cid source with the scheme in either case.
  std::map<std::string, std::string> cids{{"logo@x", "/api/v2/parts/7?inline=1"}};
  struct Case {
    std::string input;
    bool allow_remote;
    std::string expected;
    // Counts remote loads only. An unknown cid, a data: URL, a file: URL or a relative path gives
    // the same placeholder but adds 0, while a remote source refused for its host adds 1 even when
    // remote images are allowed.
    int blocked;
  } cases[] = {
      {R"~(<img src="cid:&lt;logo@x&gt;" alt="logo">)~", false, R"~(<img alt="logo" src="/api/v2/parts/7?inline=1">)~", 0},
      {R"~(<img src="CID: <logo@x> ">)~", false, R"~(<img src="/api/v2/parts/7?inline=1">)~", 0},
      {R"~(<img src="cid:unknown@x">)~", false, R"~(<img alt="[图片已拦截]">)~", 0},
      {R"~(<img src="cid:unknown@x" alt="kept">)~", false, R"~(<img alt="kept">)~", 0},
      {R"~(<img src="https://a.example/1.png"><img src="HTTP://b.example/2.png"><img src="//c.example/3.png">)~", false,
       R"~(<img alt="[图片已拦截]"><img alt="[图片已拦截]"><img alt="[图片已拦截]">)~", 3},
      {R"~(<img src="data:image/png;base64,AAAA">)~", false, R"~(<img alt="[图片已拦截]">)~", 0},
      {R"~(<img src="file:///etc/passwd"><img src="relative.png"><img>)~", true,
       R"~(<img alt="[图片已拦截]"><img alt="[图片已拦截]"><img alt="[图片已拦截]">)~", 0},
      {R"~(<img width="10" src="https://cdn.example.com/a.png?x=1&amp;y=2" onerror="x">)~", true,
       R"~(<img width="10" src="https://cdn.example.com/a.png?x=1&amp;y=2">)~", 0},
      {R"~(<img src="//cdn.example.com/a.png">)~", true, R"~(<img src="//cdn.example.com/a.png">)~", 0},
      {R"~(<img src="https://192.168.1.1/a.png">)~", true, R"~(<img alt="[图片已拦截]">)~", 1},
      {R"~(<img src="https://[::1]/a.png"><img src="https://localhost/a"><img src="https://user@cdn.example/a">)~", true,
       R"~(<img alt="[图片已拦截]"><img alt="[图片已拦截]"><img alt="[图片已拦截]">)~", 3},
      // Parsed forms are judged as the <img> a browser builds, and a remote
      // source is written the way the browser reads it.
      {R"~(<image src="https://cdn.example.com/a.png" onerror="x">)~", true,
       R"~(<img src="https://cdn.example.com/a.png">)~", 0},
      {R"~(<image src="cid:logo@x">)~", false, R"~(<img src="/api/v2/parts/7?inline=1">)~", 0},
      {R"~(<img src="http:\\cdn.example.com\a.png?q=\x">)~", true,
       R"~(<img src="http://cdn.example.com/a.png?q=\x">)~", 0},
      {R"~(<img src="/\cdn.example.com/a.png">)~", true, R"~(<img src="//cdn.example.com/a.png">)~", 0},
      {R"~(<img src="https://127.0.0.1\@cdn.example.com/a.png">)~", true, R"~(<img alt="[图片已拦截]">)~", 1},
      {R"~(<img src="https:cdn.example.com/a.png">)~", true, R"~(<img alt="[图片已拦截]">)~", 1},
      {R"~(<img src="/local.png"><img src="\local.png">)~", true,
       R"~(<img alt="[图片已拦截]"><img alt="[图片已拦截]">)~", 0},
      // The scheme in any case is a remote image, loaded when allowed.
      {R"~(<img src="HTTP://b.example/2.png"><img src="Https://c.example/3.png">)~", true,
       R"~(<img src="http://b.example/2.png"><img src="https://c.example/3.png">)~", 0},
      // Remote images a browser would load through what the allow-list
      // leaves out count as blocked too, allowed or not.
      {R"~(<img srcset="https://a.example/1.png 1x, https://a.example/2.png 2x">)~", true,
       R"~(<img alt="[图片已拦截]">)~", 1},
      {R"~(<picture><source srcset="https://a.example/1.webp"><img src="https://a.example/1.png"></picture>)~", false,
       R"~(<img alt="[图片已拦截]">)~", 1},
      {R"~(<input type="IMAGE" src="https://a.example/b.png"><input type="text" src="https://a.example/c.png">)~",
       true, "", 1},
      {R"~(<svg><image href="https://a.example/s.png"></image></svg><video poster="//a.example/p.png"></video>)~",
       true, "", 2},
      {R"~(<table background="https://a.example/bg.png"><tr><td background="cid:logo@x">x</td></tr></table>)~",
       true, "<table><tbody><tr><td>x</td></tr></tbody></table>", 1},
      // Of repeated sources the one the browser reads (the first) is judged,
      // and no other is written.
      {R"~(<img src="https://a.example/1.png" src="cid:<logo@x>">)~", false, R"~(<img alt="[图片已拦截]">)~", 1},
      {R"~(<img src="cid:<logo@x>" alt="a" src="https://a.example/1.png" alt="b">)~", false,
       R"~(<img alt="a" src="/api/v2/parts/7?inline=1">)~", 0},
  };
  for (const Case& c : cases) {
    // Both results matter: the placeholder looks alike for a blocked remote image and an unknown
    // cid, and only the count tells them apart.
    SanitizedHtml got = sanitize_email_html(c.input, cids, c.allow_remote);
    EXPECT_EQ(got.html, c.expected) << c.input;
    EXPECT_EQ(got.blocked_remote_images, c.blocked) << c.input;
  }
}

TEST(SanitizeEmailHtml, HostileImageFormsAreLeftOutAndCounted) {
  for (const test::HostileImage& c : test::kHostileImages) {
    SanitizedHtml got = sanitize_email_html(c.html, {}, false);
    // With no content ids and remote images off, no image has a permitted source, so even the bare
    // text src= must be absent. The two private addresses catch a URL kept under its host's
    // numeric form.
    for (const char* leak : {"tracker.example", "127.0.0.1", "192.168.1.10", "src="}) {
      EXPECT_EQ(got.html.find(leak), std::string::npos) << c.html << " -> " << got.html;
    }
    EXPECT_EQ(got.blocked_remote_images, c.remote) << c.html;
  }
}

// Every remote load the reading view leaves out is counted, wherever the
// mail put it: the count is what the reader is told was held back.
TEST(SanitizeEmailHtml, LeftOutRemoteLoadsAreCounted) {
  const std::map<std::string, std::string> cids{{"logo@x", "/api/v2/parts/7?inline=1"}};
  // Only the count is checked here. Style sheets never reach the output, so their loads count even
  // when remote images are allowed. In the style case the URL inside the CSS comment and the local
  // one are skipped, which leaves 2. In https\3a // the escape is a colon and the blank merely
  // ends it. An allowed src with a remote srcset gives 0, because the image is shown from one of
  // its sources; with a cid src the same srcset gives 1.
  struct Case {
    std::string_view html;
    bool allow_remote;
    int blocked;
  } cases[] = {
      {R"~(<body background="https://t.example/bg.png"><p>x</p></body>)~", false, 1},
      {R"~(<html><head><title>t</title></head><BODY BACKGROUND="//t.example/bg.png" bgcolor="#fff">x)~", true, 1},
      {R"~(<body background="cid:logo@x">x</body>)~", false, 0},
      {R"~(<div style="background: URL( 'https://t.example/a.png' )">x</div>)~", true, 1},
      {R"~(<p style="background-image:url(//t.example/b.png), url(https://t.example/c.png)">x</p>)~", false, 2},
      {R"~(<span style="background:url(cid:logo@x); color:red">x</span><i style="x:url(data:a)">y</i>)~", false, 0},
      {R"~(<style>body { background: url("https://t.example/d.png") } /* url(https://t.example/no) */
           .x { background-image: url(https://t.example/e.png) } .y { background: url(local.png) }</style>x)~",
       false, 2},
      {R"~(<html><head><style>@import "https://t.example/s.css"; @import url(//t.example/t.css);</style></head>)~"
       R"~(<body>x</body></html>)~",
       true, 2},
      {R"~(<div style="background:url(https\3a //t.example/esc.png)">x</div>)~", false, 1},
      {R"~(<img lowsrc="https://t.example/low.png">)~", false, 1},
      {R"~(<img src="cid:logo@x" lowsrc="https://t.example/low.png">)~", true, 1},
      {R"~(<image href="https://t.example/h.png">)~", false, 1},
      {R"~(<img src="cid:logo@x" srcset="https://t.example/2x.png 2x">)~", false, 1},
      {R"~(<img srcset="cid:logo@x 1x, https://t.example/2x.png 2x">)~", false, 1},
      {R"~(<img srcset="cid:logo@x 1x,//t.example/2x.png 2x" src="cid:logo@x">)~", true, 1},
      {R"~(<img srcset="cid:logo@x 1x, data:image/png;base64,AA 2x">)~", false, 0},
      // One image is one load, however many sources it names.
      {R"~(<img src="https://t.example/1.png" lowsrc="https://t.example/l.png" srcset="//t.example/2.png 2x">)~",
       false, 1},
      // An image shown from an allowed remote source loads one of its sources.
      {R"~(<img src="https://t.example/1.png" srcset="https://t.example/2.png 2x">)~", true, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitize_email_html(c.html, cids, c.allow_remote).blocked_remote_images, c.blocked) << c.html;
  }
}

// The count follows what a browser would load from the raw HTML: a CSS
// escape in `url` still names a load, an SVG filter's image and an image
// preload are loads, a relative source under a remote base is remote; and
// one image is one load, however many sources or properties name it.
TEST(SanitizeEmailHtml, RemoteLoadsAreCountedAsABrowserWouldMakeThem) {
  // With an empty map the cid source under a remote base cannot resolve to a part, yet it must
  // still count 0: a cid URL is absolute and does not take on the base.
  const std::map<std::string, std::string> none;
  struct Case {
    std::string_view html;
    int blocked;
  } cases[] = {
      {R"~(<div style="background:u\72l(https://t.example/a.png)">x</div>)~", 1},
      {R"~(<div style="background:\75\72\6c(https://t.example/a.png)">x</div>)~", 1},
      {R"~(<style>.x { background: \75rl(https://t.example/b.png) }</style><p class="x">x</p>)~", 1},
      {R"~(<svg><filter id="f"><feImage href="https://t.example/f.png"/></filter></svg>)~", 1},
      {R"~(<svg><filter id="f"><feimage xlink:href="//t.example/g.png"></feimage></filter></svg>)~", 1},
      {R"~(<link rel="preload" as="image" href="https://t.example/p.png"><p>x</p>)~", 1},
      {R"~(<link rel="preload" as="font" href="https://t.example/p.woff"><p>x</p>)~", 0},
      {R"~(<base href="https://t.example/mail/"><img src="pic.png">)~", 1},
      {R"~(<base href="https://t.example/mail/"><img src="cid:logo@x">)~", 0},
      {R"~(<img src="pic.png">)~", 0},
      {R"~(<picture><source srcset="https://t.example/a.webp" type="image/webp">)~"
       R"~(<source srcset="https://t.example/a.avif"><img src="https://t.example/a.png"></picture>)~",
       1},
      // Only a picture's <img> loads: its sources alone load nothing.
      {R"~(<picture><source srcset="https://t.example/a.webp"><source srcset="//t.example/b.webp"></picture>)~", 0},
      {R"~(<div style="-webkit-mask-image:url(https://t.example/m.png); mask-image:url(https://t.example/m.png)">x</div>)~",
       1},
  };
  for (const Case& c : cases) {
    const SanitizedHtml got = sanitize_email_html(c.html, none, false);
    EXPECT_EQ(got.blocked_remote_images, c.blocked) << c.html;
    // The host appears in no visible text of the table, so finding it means that a URL, be it from
    // a base, link or style, got through.
    EXPECT_EQ(got.html.find("t.example"), std::string::npos) << c.html << " -> " << got.html;
  }
}

// xmp and plaintext show their text as it stands, escaped once; an image
// inside them is text, never loaded.
TEST(SanitizeEmailHtml, RawTextElementsKeepTheirTextEscapedOnce) {
  const std::map<std::string, std::string> none;
  // Entities are not decoded inside xmp, so &amp; is five literal characters, and escaping its
  // ampersand gives &amp;amp;.
  EXPECT_EQ(sanitize_email_html("<xmp><b>x</b> &amp; y</xmp>", none, false).html,
            "&lt;b&gt;x&lt;/b&gt; &amp;amp; y");
  // plaintext has no end tag, so the </p> after it is text as well and appears escaped.
  EXPECT_EQ(sanitize_email_html("<p>a</p><plaintext>1 &lt; 2</p>", none, false).html,
            "<p>a</p>1 &amp;lt; 2&lt;/p&gt;");
  // Quotes stay as they are in text; only <, > and & need escaping there.
  EXPECT_EQ(sanitize_email_html(R"~(<xmp><img src="https://t.example/x.png"></xmp>)~", none, false)
                .html,
            R"~(&lt;img src="https://t.example/x.png"&gt;)~");
}

TEST(SafeRemoteImageUrl, HostsAreReadAsBrowsersReadThem) {
  struct Case {
    const char* url;
    bool safe;
  } cases[] = {
      {"https://cdn.example.com/a.png", true},
      {"http://93.184.216.34/a.png", true},
      {"//cdn.example.com/x", true},
      {"https://[2606:4700::1111]/", true},
      // Numeric forms of loopback and private IPv4 addresses.
      {"http://2130706433/", false},
      {"http://0x7f.1/", false},
      {"http://127.1/", false},
      {"http://017700000001/", false},
      {"http://0x7f000001/", false},
      {"http://0177.0.0.1/", false},
      {"http://10.0.0.1./", false},
      {"http://3232235777/", false},  // 192.168.1.1
      {"http://0/", false},
      {"http://%31%32%37.0.0.1/", false},
      {"http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1/", false},  // full-width digits
      {"http://127\xE3\x80\x82" "0.0.1/", false},                      // ideographic full stop
      {"http://169.254.169.254/latest/meta-data", false},
      {"http://100.64.0.1/", false},
      {"http://198.51.100.7/", false},
      {"http://256.1.1.1/", false},       // a number, but no address: the browser refuses it
      {"http://1.2.3.4.5/", false},
      // IPv6: loopback, private, link-local, and mapped IPv4 judged by the IPv4 address.
      {"http://[::1]/", false},
      {"http://[fd00::1]/", false},
      {"http://[fe80::1%25eth0]/", false},
      {"http://[::ffff:127.0.0.1]/", false},
      {"http://[::ffff:7f00:1]/", false},
      {"http://[::ffff:8.8.8.8]/", true},
      // Names, user info and authority tricks.
      {"http://LOCALHOST./", false},
      {"http://app.localhost/", false},
      {"http://user:pw@cdn.example.com/", false},
      {"http://cdn.example.com@127.0.0.1/", false},
      {"http://127.0.0.1\\@cdn.example.com/", false},
      {"http://127.0.0.1:8080/", false},
      {"https://", false},
      {"https://:80/", false},
      {"ftp://cdn.example.com/", false},
      {"http://cdn.example.com:8080/a", true},
      {"http://1.2.3.example/", true},
  };
  for (const Case& c : cases) EXPECT_EQ(safe_remote_image_url(c.url), c.safe) << c.url;
}

TEST(CollapseQuotes, QuotesFoldOnceAtTheTopLevel) {
  // The open attribute means a fold starts out expanded; the reader may close it.
  const std::string open = R"~(<details class="mail-quote-fold" open><summary>引用内容</summary>)~";
  EXPECT_EQ(collapse_quotes("<p>Reply</p><blockquote>a<blockquote>b</blockquote>c</blockquote>"),
            "<p>Reply</p>" + open + "<blockquote>a<blockquote>b</blockquote>c</blockquote></details>");
  // Siblings at the top level each get a fold of their own, and text between them stays outside.
  EXPECT_EQ(collapse_quotes("<blockquote>1</blockquote>x<blockquote>2</blockquote>"),
            open + "<blockquote>1</blockquote></details>x" + open + "<blockquote>2</blockquote></details>");
  // Text is escaped again, comments vanish; unmatched end tags do not close a fold.
  EXPECT_EQ(collapse_quotes("</blockquote>a &amp; b<!--c-->"), "</blockquote>a &amp; b");
}

TEST(CollapseQuotes, FooterFoldsOnlyWhenShortAndContactLike) {
  const std::string open = R"~(<details class="mail-footer-fold" open><summary>签名 / 页脚</summary>)~";
  // The hr belongs to the body: a footer fold starts right after it, so the rule stays visible
  // when the fold is closed.
  const std::string body = "<p>Body</p><hr>";
  const std::string footer = "<p>Alice Example</p><p>+86 138 0000 0000</p><p>alice@example.com</p>";
  EXPECT_EQ(collapse_quotes(body + footer), body + open + footer + "</details>");
  // Only the last top-level hr counts.
  EXPECT_EQ(collapse_quotes("<hr><p>a</p>" + body + footer), "<hr><p>a</p>" + body + open + footer + "</details>");

  // The first two tails contain an address, so the missing hint cannot be what stops them. This
  // one has one block but over 500 characters; many_blocks has 13 blocks but only 221 characters
  // of text.
  std::string long_text = "<p>" + std::string(500, 'x') + " alice@example.com</p>";
  std::string many_blocks;
  for (int i = 0; i < 13; ++i) many_blocks += "<p>alice@example.com</p>";
  // Two short blocks with neither a phone number nor an address: size alone does not make a
  // footer.
  const std::string no_hint = "<p>Alice Example</p><p>Regards</p>";
  const std::string quoted = "<p>alice@example.com</p><blockquote>old</blockquote>";
  for (const std::string& tail : {long_text, many_blocks, no_hint, std::string("  ")}) {
    EXPECT_EQ(collapse_quotes(body + tail), body + tail) << tail;
  }
  // A quote after the last hr rules out the footer fold, but the quote itself still folds.
  std::string with_quote = collapse_quotes(body + quoted);
  EXPECT_EQ(with_quote.find("mail-footer-fold"), std::string::npos);
  EXPECT_NE(with_quote.find("mail-quote-fold"), std::string::npos);
  // An hr inside a quote is not a footer boundary.
  EXPECT_EQ(collapse_quotes("<blockquote><hr><p>a@b.cd</p></blockquote>").find("mail-footer-fold"),
            std::string::npos);
  // Twelve blocks with a hint still fold.
  std::string twelve;
  // Together with the 13 blocks refused above, this fixes the block limit at exactly 12.
  for (int i = 0; i < 12; ++i) twelve += "<p>a@example.com</p>";
  EXPECT_NE(collapse_quotes(body + twelve).find("mail-footer-fold"), std::string::npos);
}

TEST(SanitizeEmailHtml, FoldsAfterSanitising) {
  // The onclick is gone while the class of the fold survives, because folding runs on the
  // sanitised text. Its bare open shows the same order: one passed through the sanitiser would
  // read open="", as in the table of hostile inputs.
  SanitizedHtml got = sanitize_email_html(
      R"~(<div>Thanks</div><blockquote onclick="x">On Monday:<blockquote>older</blockquote></blockquote>)~", {});
  EXPECT_EQ(got.html,
            R"~(<div>Thanks</div><details class="mail-quote-fold" open><summary>引用内容</summary>)~"
            "<blockquote>On Monday:<blockquote>older</blockquote></blockquote></details>");
}

TEST(SanitizeEmailHtml, HostileNestingIsCapped) {
  std::string html;
  // Nothing is closed, so each div would nest one level deeper. Exactly kMaxNestingDepth of them
  // may remain, and the x at the bottom must survive: elements past the limit are dropped, their
  // text is not.
  for (int i = 0; i < 100000; ++i) html += "<div>";
  html += "x";
  std::string out = clean(html);
  EXPECT_NE(out.find('x'), std::string::npos);
  std::size_t divs = 0;
  for (std::size_t at = out.find("<div>"); at != std::string::npos; at = out.find("<div>", at + 1)) ++divs;
  EXPECT_EQ(divs, kMaxNestingDepth);
  // Stray end tags close nothing and cannot hide the depth.
  html.clear();
  // No span is open, so the end tags are ignored and the depth still grows to 2000. A counter that
  // went down at each end tag would stay near zero and miss the limit.
  for (int i = 0; i < 2000; ++i) html += "<div></span>";
  out = clean(html);
  divs = 0;
  for (std::size_t at = out.find("<div>"); at != std::string::npos; at = out.find("<div>", at + 1)) ++divs;
  EXPECT_EQ(divs, kMaxNestingDepth);
  // Elements the parser closes itself do not count.
  html.clear();
  // A new p closes the one before it, which makes 1000 siblings at one level. The expected 1000 *
  // 8 = 8000 bytes show that none was dropped by a count of start tags.
  for (int i = 0; i < 1000; ++i) html += "<p>x";
  out = clean(html);
  EXPECT_EQ(out.size(), 1000 * std::string("<p>x</p>").size());
}

TEST(WrapEmailDocument, ThemeClassAndDocumentShape) {
  std::string dark = wrap_email_document("<p>x</p>", "dark");
  // rfind with position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(dark.rfind("<!DOCTYPE html>\n<html lang=\"zh-CN\" class=\"theme-dark\">\n<head>\n<meta charset=\"utf-8\">", 0),
            0u);
  EXPECT_NE(dark.find("<base target=\"_blank\">"), std::string::npos);
  EXPECT_NE(dark.find("\n<body dir=\"auto\">\n<p>x</p>\n</body>\n</html>\n"), std::string::npos);
  EXPECT_NE(wrap_email_document("", "light").find("<html lang=\"zh-CN\" class=\"theme-light\">"), std::string::npos);
  // Without a theme class the choice is left to the style sheet, whose selector checked below
  // matches only a root with neither class. An explicit light or dark therefore overrides it.
  EXPECT_NE(wrap_email_document("", "system").find("<html lang=\"zh-CN\">\n"), std::string::npos);
  EXPECT_NE(dark.find(":root:not(.theme-light):not(.theme-dark)"), std::string::npos);
}

}  // namespace
}  // namespace brevant::archive
